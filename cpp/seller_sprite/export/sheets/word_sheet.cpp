// The word sheet's three fields of a row, keyed in English or by the Chinese header texts.
#include "seller_sprite/export/sheets/word_sheet.hpp"

#include "common/args.hpp"
#include "seller_sprite/export/state.hpp"
#include "seller_sprite/export/values/cell_values.hpp"

namespace tarvik::xlsx {

namespace {

// item.get(key) for each key in turn: the first truthy value, else the value of the last key.
Ref first_truthy(PyObject* item, std::initializer_list<PyObject*> keys) {
  Ref found;
  for (PyObject* key : keys) {
    found = mapping_get(item, key);
    if (truthy(found.get())) break;
  }
  return found;
}

}  // namespace

Ref word_of(XlsxState& state, PyObject* item) {
  return first_truthy(item,
                      {TARVIK_NAME_IN(state, "keyword"), TARVIK_NAME_IN(state, "词语"), TARVIK_NAME_IN(state, "word")});
}
Ref frequency_of(XlsxState& state, PyObject* item) {
  return first_truthy(item, {TARVIK_NAME_IN(state, "frequency"), TARVIK_NAME_IN(state, "出现频次")});
}
Ref share_of(XlsxState& state, PyObject* item) {
  return first_truthy(item, {TARVIK_NAME_IN(state, "percentage"), TARVIK_NAME_IN(state, "百分比")});
}

}  // namespace tarvik::xlsx
