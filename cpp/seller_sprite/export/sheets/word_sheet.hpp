// The optional "Unique Words" sheet of word statistics.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The three fields of a word statistics row, each the first truthy one of its keys (else the last
// key's value): the word ("keyword", "词语", "word"), its frequency ("frequency", "出现频次") and
// its share ("percentage", "百分比"). Both engines read them in this order, each right before
// writing its cell.
Ref word_of(XlsxState& state, PyObject* item);
Ref frequency_of(XlsxState& state, PyObject* item);
Ref share_of(XlsxState& state, PyObject* item);

}  // namespace tarvik::xlsx
