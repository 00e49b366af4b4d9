// Field lookup and cell values: distinct field names of the rows, dotted field paths, the value a
// cell stores and the number format of a written cell (built on the plain-value rules of
// host_rules.hpp).
#pragma once

#include <vector>
#include "seller_sprite/export/state.hpp"

#include "common/names.hpp"

namespace tarvik::xlsx {

// Every distinct top-level key of the rows (exactly a list), in order of first appearance.
Ref collect_fields(XlsxState& state, PyObject* rows);

// The segments of a dotted field path, split again only when another field object is given
// (a column's source and fallback are the same objects row after row).
class FieldPath {
 public:
  const std::vector<Ref>& segments(PyObject* field);

 private:
  Ref field_;
  std::vector<Ref> segments_;
};

// Follows the dotted path `field` (exactly a str, else the type error naming 'field') into `row`.
Ref get_value(PyObject* row, PyObject* field, FieldPath* path = nullptr);

// True/False become "是"/"否", lists and dicts their JSON text; anything else is itself.
Ref cell_value(XlsxState& state, PyObject* value);

// The most UTF-16 units a cell's text holds.
inline constexpr Py_ssize_t kCellTextUnits = 32767;

// How many characters of `text` (a str) a cell keeps: the longest start of at most 32,767 UTF-16
// units, never ending between the two halves of a character outside the BMP.
Py_ssize_t cell_text_length(PyObject* text);

// A text value as a cell keeps it, cut by `cell_text_length` (a str subclass is taken in its
// text form); any other value is itself.
Ref fit_cell_text(PyObject* value);

// ValueError for an infinite real (a float, a Decimal or a numpy floating value): no cell holds
// one, as none holds an integer too large for a double. NaN is no value and leaves a cell empty.
void require_holdable_number(PyObject* stored_value);

// "#,##0" for a whole real number, "#,##0.00" for any other real number, nothing otherwise.
void apply_number_format_for(XlsxState& state, PyObject* cell, PyObject* stored_value);
// Same, reading the cell's stored value first.
void apply_number_format(XlsxState& state, PyObject* cell);

}  // namespace tarvik::xlsx
