// The host's rules for plain values: blank and numeric tests, text forms, reals, amounts, JSON.
#include "seller_sprite/export/values/host_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tarvik::xlsx {

namespace {
// The empty str (the interpreter keeps one, so this makes nothing).
Ref empty_str() { return Ref::steal(PyUnicode_New(0, 0)); }
}  // namespace

bool is_blank(PyObject* value) {
  if (value == Py_None) return true;
  // An exact str equals "" exactly when it is empty; a subclass may define its own equality.
  if (PyUnicode_CheckExact(value)) return PyUnicode_GET_LENGTH(value) == 0;
  // Builtin kinds never equal "": skip the comparison on the hot path.
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value) || PyList_CheckExact(value) ||
      PyDict_CheckExact(value) || PyTuple_CheckExact(value)) {
    return false;
  }
  Ref empty = empty_str();
  return check_status(PyObject_RichCompareBool(value, empty.get(), Py_EQ)) != 0;
}

bool is_number(PyObject* value) {
  if (PyFloat_CheckExact(value) || PyBool_Check(value)) return true;
  if (PyLong_CheckExact(value)) {
    // float(int) fails only by overflow, which propagates.
    if (PyLong_AsDouble(value) == -1.0 && PyErr_Occurred()) throw_error_set();
    return true;
  }
  if (value == Py_None || PyList_CheckExact(value) || PyDict_CheckExact(value)) return false;
  PyObject* converted = PyNumber_Float(value);
  if (converted != nullptr) {
    Py_DECREF(converted);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return false;
  }
  throw_error_set();
}

double to_real(PyObject* value) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  if (PyLong_CheckExact(value)) {
    const double real = PyLong_AsDouble(value);
    if (real == -1.0 && PyErr_Occurred()) throw_error_set();
    return real;
  }
  Ref converted = Ref::steal(PyNumber_Float(value));
  return PyFloat_AS_DOUBLE(converted.get());
}

Ref text_form(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  return Ref::steal(PyObject_Str(value));
}

namespace {

// Writes value rounded to two decimals (ties to even, on the stored value) at `to`, for
// |value| < 1e15: value * 100 has at most 58 significant bits, so a long double of 64 holds it
// exactly and its rounding is done on integers. False when that does not apply.
bool put_cents(char*& to, double value) {
  if constexpr (std::numeric_limits<long double>::digits < 64) {
    return false;
  } else {
    if (!(std::fabs(value) < 1e15)) return false;
    const long double scaled = static_cast<long double>(value) * 100.0L;
    long double whole = std::floor(scaled);
    const long double rest = scaled - whole;
    if (rest > 0.5L || (rest == 0.5L && std::fmod(whole, 2.0L) != 0)) whole += 1;
    const auto cents = static_cast<long long>(whole);
    const unsigned long long magnitude =
        cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    if (std::signbit(value)) *to++ = '-';  // "-0.00" for a negative value that rounds to nothing
    to = std::to_chars(to, to + 20, magnitude / 100).ptr;
    *to++ = '.';
    *to++ = static_cast<char>('0' + magnitude / 10 % 10);
    *to++ = static_cast<char>('0' + magnitude % 10);
    return true;
  }
}

}  // namespace

Ref fixed2(double value, std::string_view suffix) {
  if (!std::isfinite(value)) {
    char* digits = PyOS_double_to_string(value, 'f', 2, 0, nullptr);
    if (digits == nullptr) throw_error_set();
    std::string text(digits);
    PyMem_Free(digits);
    text += suffix;
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  // A finite double has at most 309 digits before the point; to_chars rounds the stored value
  // exactly, as the host's own formatting does.
  char digits[330];
  char* end = digits;
  if (!put_cents(end, value))
    end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2).ptr;
  const auto length = static_cast<size_t>(end - digits);
  Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length + suffix.size()), 127));
  auto* data = static_cast<char*>(PyUnicode_DATA(text.get()));
  std::memcpy(data, digits, length);
  std::copy(suffix.begin(), suffix.end(), data + length);  // an empty suffix has no data pointer
  return text;
}

bool is_instance_if_loaded(PyObject* value, const char* module_name, const char* type_name) {
  Ref name = Ref::steal(PyUnicode_FromString(module_name));
  Ref module = Ref::steal_or_null(PyImport_GetModule(name.get()));
  if (!module) {
    if (PyErr_Occurred()) throw_error_set();
    return false;
  }
  Ref type = Ref::steal_or_null(PyObject_GetAttrString(module.get(), type_name));
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return check_status(PyObject_IsInstance(value, type.get())) != 0;
}

Ref json_text(XlsxState& state, PyObject* value) {
  // json.JSONEncoder(ensure_ascii=False).encode is exactly json.dumps(v, ensure_ascii=False); one
  // encoder is kept per module object.
  PyObject* encode = TARVIK_CACHED_IN(state, [&] {
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref encoder_type = get_attr(json.get(), TARVIK_NAME_IN(state, "JSONEncoder"));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "ensure_ascii", Py_False));
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref encoder = Ref::steal(PyObject_Call(encoder_type.get(), empty.get(), kwargs.get()));
    return get_attr(encoder.get(), TARVIK_NAME_IN(state, "encode"));
  });
  return Ref::steal(PyObject_CallOneArg(encode, value));
}

Ref currency_text(XlsxState& state, PyObject* module, PyObject* site) {
  Ref label_function = get_attr(module, TARVIK_NAME_IN(state, "currency_label"));
  Ref label = Ref::steal(PyObject_CallOneArg(label_function.get(), site));
  return text_form(label.get());
}

Ref concat(std::initializer_list<PyObject*> parts) {
  if (parts.size() == 2) return Ref::steal(PyUnicode_Concat(parts.begin()[0], parts.begin()[1]));
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
  Py_ssize_t index = 0;
  for (PyObject* part : parts) {
    Py_INCREF(part);
    PyTuple_SET_ITEM(tuple.get(), index++, part);
  }
  Ref empty = empty_str();
  return Ref::steal(PyUnicode_Join(empty.get(), tuple.get()));
}

}  // namespace tarvik::xlsx
