// _collect_fields, _get_value, _cell_value, _apply_number_format, _is_blank, _is_number.
#include "seller_sprite/export/values/cell_values.hpp"

#include <cmath>
#include <utility>

#include "common/args.hpp"
#include "seller_sprite/export/state.hpp"
#include "seller_sprite/export/values/host_rules.hpp"

namespace tarvik::xlsx {

// The list keeps the order of first appearance and the set answers whether a key is known, so {a,
// b} followed by {b, c} gives [a, b, c]. Keys must be hashable, and `rows` must be a list, since
// its size and items are read unchecked.
Ref collect_fields(XlsxState& state, PyObject* rows) {
  Ref result = Ref::steal(PyList_New(0));
  Ref seen = Ref::steal(PySet_New(nullptr));
  auto add = [&](PyObject* key) {
    const int known = check_status(PySet_Contains(seen.get(), key));
    if (known) return;
    check_status(PyList_Append(result.get(), key));
    check_status(PySet_Add(seen.get(), key));
  };
  // The size is read again on each pass: hashing or comparing a key can run Python code that
  // shortens the list.
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(rows); ++index) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows, index));
    if (PyDict_CheckExact(row.get())) {
      // A snapshot of the keys: the walk stays sound whatever the key comparisons do.
      Ref keys = Ref::steal(PyDict_Keys(row.get()));
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), k));
        add(key.get());
      }
      continue;
    }
    // Dict subclasses and other mappings answer through their own keys(), so an override decides
    // which fields are seen.
    Ref keys = Ref::steal(PyObject_CallMethodNoArgs(row.get(), TARVIK_NAME_IN(state, "keys")));
    for_each_item(keys.get(), add);
  }
  return result;
}

namespace {

// A segment of one or more ASCII digits as an index (leading zeros allowed); -1 when it is not
// one. Numbers beyond any list's length clamp to PY_SSIZE_T_MAX.
Py_ssize_t digit_index(PyObject* segment) {
  // "007" gives 7, while "" and "1a" give -1.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(segment);
  if (length == 0) return -1;
  const int kind = PyUnicode_KIND(segment);
  const void* data = PyUnicode_DATA(segment);
  Py_ssize_t number = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < '0' || c > '9') return -1;
    // Below this bound, number * 10 + 9 still fits. Once clamped, the value fails the test for
    // each later digit and stays clamped, while a later non-digit still returns -1.
    if (number <= (PY_SSIZE_T_MAX - 9) / 10) {
      number = number * 10 + static_cast<Py_ssize_t>(c - '0');
    } else {
      number = PY_SSIZE_T_MAX;
    }
  }
  return number;
}

// One step of a field path; `found` is false when the path leads nowhere.
Ref path_step(PyObject* current, PyObject* segment, bool& found) {
  // A dict takes the segment as a string key even when it is all digits; only lists read it as an
  // index. An index past the end yields None with `found` still true.
  if (PyDict_Check(current)) return mapping_get(current, segment);
  if (PyList_Check(current)) {
    const Py_ssize_t index = digit_index(segment);
    if (index >= 0) {
      // An exact list is read directly; a subclass goes through its own length and item methods.
      if (PyList_CheckExact(current)) {
        if (index < PyList_GET_SIZE(current)) return Ref::borrow(PyList_GET_ITEM(current, index));
        return Ref::none();
      }
      const Py_ssize_t size = PyObject_Size(current);
      if (size < 0) throw_error_set();
      if (index < size) return Ref::steal(PySequence_GetItem(current, index));
      return Ref::none();
    }
  }
  found = false;
  return Ref::none();
}

}  // namespace

const std::vector<Ref>& FieldPath::segments(PyObject* field) {
  // The cache compares identity, not text: an equal but distinct string is split again. The
  // returned reference holds until a call with another field replaces the segments.
  if (field != field_.get()) {
    std::vector<Ref> split;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(field);
    Py_ssize_t start = 0;
    while (true) {
      const Py_ssize_t end = PyUnicode_FindChar(field, '.', start, length, 1);
      if (end == -2) throw_error_set();
      // A plain field name is its own segment, the very object given.
      if (end == -1 && start == 0) {
        split.push_back(Ref::borrow(field));
        break;
      }
      // Empty segments are kept: "a..b" splits into "a", "", "b", and "a." into "a", "".
      const Py_ssize_t stop = end == -1 ? length : end;
      split.push_back(Ref::steal(PyUnicode_Substring(field, start, stop)));
      if (end == -1) break;
      start = end + 1;
    }
    // Both members change only after the whole split succeeded, so an error leaves the former pair
    // matched.
    segments_ = std::move(split);
    field_ = Ref::borrow(field);
  }
  return segments_;
}

// Passing the same `path` for many rows splits a field once; without it each call splits anew. For
// {"a": [{"b": 1}]}, "a.0.b" gives 1.
Ref get_value(PyObject* row, PyObject* field, FieldPath* path) {
  require_kind(field, "field", Kind::Str);
  FieldPath local;
  const std::vector<Ref>& segments = (path != nullptr ? path : &local)->segments(field);
  Ref current = Ref::borrow(row);
  for (const Ref& segment : segments) {
    bool found = true;
    current = path_step(current.get(), segment.get(), found);
    if (!found) return Ref::none();
  }
  return current;
}

Ref cell_value(XlsxState& state, PyObject* value) {
  // Identity tests catch only the two bools, so 1 and 0 stay numbers.
  if (value == Py_True) return Ref::borrow(TARVIK_NAME_IN(state, "是"));
  if (value == Py_False) return Ref::borrow(TARVIK_NAME_IN(state, "否"));
  if (PyDict_Check(value) || PyList_Check(value)) return json_text(state, value);
  return Ref::borrow(value);
}

Py_ssize_t cell_text_length(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  // Only characters above 0xffff take two units, so a text of at most half the limit fits, and one
  // stored in a narrower kind has one unit per character.
  if (length <= kCellTextUnits / 2 || PyUnicode_KIND(text) != PyUnicode_4BYTE_KIND) {
    return length < kCellTextUnits ? length : kCellTextUnits;
  }
  const Py_UCS4* data = PyUnicode_4BYTE_DATA(text);
  Py_ssize_t units = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    units += data[i] > 0xffff ? 2 : 1;
    // The character that crosses the limit is left out whole. Were the limit 10, six two-unit
    // characters would reach 12 at index 5, and 5 are kept.
    if (units > kCellTextUnits) return i;
  }
  return length;
}

Ref fit_cell_text(PyObject* value) {
  if (!PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) <= kCellTextUnits / 2) return Ref::borrow(value);
  // A str subclass is measured and cut by what its __str__ returns.
  Ref text = PyUnicode_CheckExact(value) ? Ref::borrow(value) : Ref::steal(PyObject_Str(value));
  if (!PyUnicode_Check(text.get())) return text;  // the writer's own error follows
  const Py_ssize_t keep = cell_text_length(text.get());
  if (keep == PyUnicode_GET_LENGTH(text.get())) return text;
  return Ref::steal(PyUnicode_Substring(text.get(), 0, keep));
}

namespace {

// A Decimal, or a numpy floating value when numpy is loaded (never imported here).
bool is_other_real(PyObject* value) {
  return is_instance_if_loaded(value, "decimal", "Decimal") || is_instance_if_loaded(value, "numpy", "floating");
}

}  // namespace

// Rejects infinities only: NaN passes, and ints return unconverted whatever their size.
void require_holdable_number(PyObject* stored_value) {
  double real = 0;
  if (PyFloat_Check(stored_value)) {
    real = PyFloat_AS_DOUBLE(stored_value);
  } else if (stored_value == Py_None || PyUnicode_Check(stored_value) || PyLong_Check(stored_value) ||
             !is_other_real(stored_value)) {
    return;
  } else {
    // A finite Decimal can still become infinite here, as 1E+400 does.
    real = PyFloat_AsDouble(stored_value);
    if (real == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // the writer's own error comes where it formats the value
      return;
    }
  }
  if (std::isinf(real)) raise_format(PyExc_ValueError, "no cell can hold the number %R", stored_value);
}

void apply_number_format_for(XlsxState& state, PyObject* cell, PyObject* stored_value) {
  // bool is a subclass of int and would otherwise receive a number format.
  if (PyBool_Check(stored_value)) return;
  if (!PyFloat_Check(stored_value) && !PyLong_Check(stored_value)) return;
  // float(value): a subclass's own __float__ decides, as the host's conversion has it.
  const double real = to_real(stored_value);
  // trunc(inf) equals inf, hence the finite test. 3.0 counts as whole, 2.5 does not.
  const bool whole = std::isfinite(real) && std::trunc(real) == real;
  set_attr(cell, TARVIK_NAME_IN(state, "number_format"),
           whole ? TARVIK_NAME_IN(state, "#,##0") : TARVIK_NAME_IN(state, "#,##0.00"));
}

void apply_number_format(XlsxState& state, PyObject* cell) {
  Ref stored = get_attr(cell, TARVIK_NAME_IN(state, "value"));
  apply_number_format_for(state, cell, stored.get());
}

}  // namespace tarvik::xlsx
