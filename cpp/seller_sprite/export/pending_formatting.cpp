// Temporary pass-through versions of the marketplace and formatter operations and empty
// tables, so the module builds while they are being written. Removed when they land.
#include "seller_sprite/export/formatters.hpp"
#include "seller_sprite/export/marketplace.hpp"
#include "seller_sprite/export/tables.hpp"

namespace tarvik::xlsx {

// Gives each value operation the same result: the object it received, as a new strong reference,
// with no conversion, type check or Python error. Adding the tables does nothing, and the method
// tables hold just their end marker.
void add_tables(PyObject*) {}
Ref amazon_product_url(PyObject* value, PyObject*) { return Ref::borrow(value); }
Ref amazon_seller_url(PyObject* value, PyObject*) { return Ref::borrow(value); }
Ref seller_nation(PyObject* value) { return Ref::borrow(value); }
Ref date_millis(PyObject* value) { return Ref::borrow(value); }
// The value is the second argument here, not the first as in the functions above.
Ref keyword_reverse_updated_time(PyObject*, PyObject* value, PyObject*) { return Ref::borrow(value); }
// The all-null entry ends a PyMethodDef array, so CPython registers no function from it.
PyMethodDef marketplace_methods[] = {{nullptr, nullptr, 0, nullptr}};

Ref json_object_lines(PyObject* value) { return Ref::borrow(value); }
Ref departments_join(PyObject* value) { return Ref::borrow(value); }
Ref asin_list(PyObject* value) { return Ref::borrow(value); }
Ref list_join(PyObject* value) { return Ref::borrow(value); }
Ref enum_list_join(PyObject* value, PyObject*) { return Ref::borrow(value); }
Ref percentage(PyObject* value) { return Ref::borrow(value); }
Ref rank_page(PyObject* value) { return Ref::borrow(value); }
Ref rank_position(PyObject* value) { return Ref::borrow(value); }
// Hands back the whole row, not one field of it.
Ref bid_range(PyObject*, PyObject* row, PyObject*) { return Ref::borrow(row); }
PyMethodDef formatter_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace tarvik::xlsx
