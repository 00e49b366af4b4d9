// The host's own rules for plain values, which every other part of the value layer builds on:
// blank and numeric tests, text forms, conversion to a real, two-decimal amounts and compact JSON
// text. What a cell stores from a value is in cell_values.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include "seller_sprite/export/state.hpp"

#include "common/args.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::xlsx {

// None, or equal to "" (zero, False, blanks and empty containers are not blank).
bool is_blank(PyObject* value);

// float(value) succeeds; TypeError/ValueError mean "not a number", any other error propagates
// (OverflowError for an int too large for a double).
bool is_number(PyObject* value);

// float(value) as a C double; the host's errors propagate.
double to_real(PyObject* value);

// str(value): a str is itself (exact strings are returned without a copy).
Ref text_form(PyObject* value);

// format(x, '.2f') followed by `suffix` (ASCII): the stored value rounded exactly, "-0.00" kept.
Ref fixed2(double value, std::string_view suffix = {});

// json.dumps(value, ensure_ascii=False), through one encoder kept per module object.
Ref json_text(XlsxState& state, PyObject* value);

// str(module.currency_label(site)), looked up on the module at each use so a host may rebind it.
Ref currency_text(XlsxState& state, PyObject* module, PyObject* site);

// isinstance(value, module_name.type_name) when that module is already imported; false when it
// is not (it is never imported here) or has no such attribute.
bool is_instance_if_loaded(PyObject* value, const char* module_name, const char* type_name);

// Concatenates str objects (all must be exact str).
Ref concat(std::initializer_list<PyObject*> parts);

}  // namespace tarvik::xlsx

// Small pieces shared by the marketplace and formatter operations: `str.upper()`, two-item
// unpacking, truthiness and joining parts.
namespace tarvik::xlsx::support {

// An ASCII str made from `text`.
inline Ref ascii(std::string_view text) {
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

// `text.upper()` of a str; ASCII text is upper-cased here (the same result, without a call).
inline Ref upper(XlsxState& state, PyObject* text) {
  if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
    const auto* data = static_cast<const char*>(PyUnicode_DATA(text));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t first_lower = 0;
    while (first_lower < length && !(data[first_lower] >= 'a' && data[first_lower] <= 'z')) ++first_lower;
    if (first_lower == length) return Ref::borrow(text);
    Ref result = Ref::steal(PyUnicode_New(length, 127));
    auto* out = static_cast<char*>(PyUnicode_DATA(result.get()));
    for (Py_ssize_t i = 0; i < length; ++i) {
      const char c = data[i];
      out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return result;
  }
  return Ref::steal(PyObject_CallMethodNoArgs(text, TARVIK_NAME_IN(state, "upper")));
}

// `first, second = pair`, with the host's unpacking errors.
inline std::array<Ref, 2> unpack_pair(PyObject* pair) {
  if ((PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)) {
    return {Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(PyTuple_GET_ITEM(pair, 1))};
  }
  Ref iterator = Ref::steal_or_null(PyObject_GetIter(pair));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type_name(pair));
    }
    throw_error_set();
  }
  std::array<Ref, 2> items;
  for (size_t i = 0; i < 3; ++i) {
    Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw_error_set();
      if (i < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", i);
      break;
    }
    if (i == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    items[i] = std::move(item);
  }
  return items;
}

// Truthiness with the common exact kinds answered inline.
inline bool is_true(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return PyUnicode_GET_LENGTH(value) != 0;
  if (value == Py_None || value == Py_False) return false;
  if (value == Py_True) return true;
  return truthy(value);
}

// Parts of a joined text.
class Parts {
 public:
  Parts() : parts_(Ref::steal(PyList_New(0))) {}
  // Keeps `part` whatever it is.
  void keep(PyObject* part) { check_status(PyList_Append(parts_.get(), part)); }
  void keep(const Ref& part) { keep(part.get()); }
  // Keeps `part` unless it is an empty string (a str subclass counts by its text, not by any
  // __len__ or __bool__ of its own).
  void add(PyObject* part) {
    if (PyUnicode_Check(part) && PyUnicode_GET_LENGTH(part) == 0) return;
    keep(part);
  }
  void add(const Ref& part) { add(part.get()); }
  // `separator.join(parts)`.
  Ref join(PyObject* separator) const { return Ref::steal(PyUnicode_Join(separator, parts_.get())); }

 private:
  Ref parts_;
};

}  // namespace tarvik::xlsx::support
