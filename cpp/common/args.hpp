// Argument parsing for METH_FASTCALL | METH_KEYWORDS entry points, with the host's messages:
//   Argument 'rows' has incorrect type (expected list, got tuple)
//   export_rows_to_xlsx() takes exactly 0 positional arguments (2 given)
//   f() missing 1 required positional argument: 'field'
//   f() missing 1 required keyword-only argument: 'rows'
//   f() got multiple values for argument 'x' / f() got an unexpected keyword argument 'x'
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/names.hpp"

namespace tarvik {

// "Exactly" kinds: a subclass is refused as well.
enum class Kind : unsigned char { Any, Str, List, Dict };

struct Param {
  const char* name;
  Kind kind = Kind::Any;
  bool keyword_only = false;
  bool optional = false;               // an absent optional argument parses as nullptr
  bool none_ok = false;                // None accepted besides the exact kind
  const char* default_text = nullptr;  // how a signature line shows an optional argument's default

  constexpr Param or_none() const {
    Param copy = *this;
    copy.none_ok = true;
    return copy;
  }
  // Optional; `shown` is its default as the signature line gives it ("'US'", "None").
  constexpr Param with_default(const char* shown) const {
    Param copy = *this;
    copy.optional = true;
    copy.default_text = shown;
    return copy;
  }
};

// Positional-or-keyword parameter.
constexpr Param arg(const char* name, Kind kind = Kind::Any) { return Param{name, kind, false, false, false, nullptr}; }
// Keyword-only parameter.
constexpr Param kwarg(const char* name, Kind kind = Kind::Any) {
  return Param{name, kind, true, false, false, nullptr};
}

inline const char* kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Dict:
      return "dict";
    case Kind::Any:
      break;
  }
  return "object";
}

inline bool has_kind(PyObject* value, Kind kind) noexcept {
  switch (kind) {
    case Kind::Str:
      return PyUnicode_CheckExact(value);
    case Kind::List:
      return PyList_CheckExact(value);
    case Kind::Dict:
      return PyDict_CheckExact(value);
    case Kind::Any:
      break;
  }
  return true;
}

// Refuses `value` unless it is exactly of `kind` (or None when allowed).
inline void require_kind(PyObject* value, const char* name, Kind kind, bool none_ok = false) {
  if (has_kind(value, kind) || (none_ok && value == Py_None)) return;
  raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               kind_name(kind), type_name(value));
}

namespace detail {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing arguments.
inline std::string quoted_list(const Param* params, const size_t* indexes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += (i + 1 < count) ? ", " : (count == 2 ? " and " : ", and ");
    text += '\'';
    text += params[indexes[i]].name;
    text += '\'';
  }
  return text;
}

inline void parse(const char* function, const Param* params, size_t count, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, PyObject** out) {
  size_t positional = 0;
  size_t positional_required = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!params[i].keyword_only) {
      ++positional;
      if (!params[i].optional) ++positional_required;
    }
    out[i] = nullptr;
  }
  if (static_cast<size_t>(nargs) > positional) {
    raise_format(PyExc_TypeError, "%.200s() takes %s %zu positional argument%s (%zd given)", function,
                 positional == positional_required ? "exactly" : "at most", positional, positional == 1 ? "" : "s",
                 nargs);
  }
  // Positional parameters come first in declaration order.
  size_t filled = 0;
  for (size_t i = 0; i < count && filled < static_cast<size_t>(nargs); ++i) {
    if (!params[i].keyword_only) out[i] = args[filled++];
  }
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t index = count;
    for (size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == count) {
      raise_format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", function, key);
    }
    if (out[index] != nullptr) {
      raise_format(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", function, params[index].name);
    }
    out[index] = args[nargs + k];
  }
  // Missing required arguments: positional ones are reported before keyword-only ones.
  for (int pass = 0; pass < 2; ++pass) {
    const bool keyword_only = pass == 1;
    size_t missing[32];
    size_t missing_count = 0;
    for (size_t i = 0; i < count && missing_count < 32; ++i) {
      if (params[i].keyword_only == keyword_only && !params[i].optional && out[i] == nullptr) {
        missing[missing_count++] = i;
      }
    }
    if (missing_count > 0) {
      const std::string names = quoted_list(params, missing, missing_count);
      raise_format(PyExc_TypeError, "%.200s() missing %zu required %s argument%s: %s", function, missing_count,
                   keyword_only ? "keyword-only" : "positional", missing_count == 1 ? "" : "s", names.c_str());
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (out[i] != nullptr) require_kind(out[i], params[i].name, params[i].kind, params[i].none_ok);
  }
}

}  // namespace detail

// A function's parameter list. `parse` yields borrowed pointers in declaration order; an absent
// optional argument is nullptr.
template <size_t N>
struct Signature {
  const char* function;
  std::array<Param, N> params;

  std::array<PyObject*, N> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    detail::parse(function, params.data(), N, args, PyVectorcall_NARGS(nargs), kwnames, out.data());
    return out;
  }
};

}  // namespace tarvik
