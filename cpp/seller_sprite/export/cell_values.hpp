// Field lookup and cell values: distinct field names of the rows, dotted field paths, the value a
// cell stores and the number format of a written cell.
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

// Every distinct top-level key of the rows (exactly a list), in order of first appearance.
Ref collect_fields(PyObject* rows);

// Follows the dotted path `field` (exactly a str, else the type error naming 'field') into `row`.
Ref get_value(PyObject* row, PyObject* field);

// True/False become "是"/"否", lists and dicts their JSON text; anything else is itself.
Ref cell_value(PyObject* value);

// "#,##0" for a whole real number, "#,##0.00" for any other real number, nothing otherwise.
void apply_number_format_for(PyObject* cell, PyObject* stored_value);
// Same, reading the cell's stored value first.
void apply_number_format(PyObject* cell);

}  // namespace tarvik::xlsx
