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

// Adds the sheet "Unique Words" to `workbook` with one row per entry of `rows` (exactly a list).
void add_high_frequency_sheet(XlsxState& state, PyObject* workbook, PyObject* rows);

}  // namespace tarvik::xlsx
