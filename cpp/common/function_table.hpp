// A module's functions described once, in one table: each row gives the function's signature,
// its text and the C++ body it runs. From that row come the argument parsing (with the host's
// messages), the docstring with the text signature inspect reads ("name(a, *, b='x')\n--\n\n"),
// and the method table entry. No function is written out by hand as a wrapper.
//
//   constexpr std::tuple functions{
//       ModuleFunction{signature("_percentage", arg("value")), "...", percentage},
//       ...
//   };
//   PyMethodDef* methods = FunctionTable<State, functions>::methods();
//
// A body takes the module's state, then the module itself when it has one parameter more than
// the signature, then the arguments in declaration order (borrowed; an absent optional one is
// nullptr). It answers a Ref, a bool, a long, or nothing (None).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/args.hpp"
#include "common/methods.hpp"
#include "common/module_state.hpp"

namespace tarvik {

template <class... Params>
constexpr Signature<sizeof...(Params)> signature(const char* function, Params... params) {
  return Signature<sizeof...(Params)>{function, {params...}};
}

template <size_t N, class Body>
struct ModuleFunction {
  Signature<N> signature;
  const char* text;  // the docstring after its signature line
  Body body;
};

template <size_t N, class Body>
ModuleFunction(Signature<N>, const char*, Body) -> ModuleFunction<N, Body>;

namespace detail {

// Writes "name(a, b, *, c='x')\n--\n\n" and the text into `sink` (counting or storing).
template <size_t N, class Sink>
constexpr void write_docstring(const Signature<N>& signature, const char* text, Sink& sink) {
  auto put = [&](const char* piece) {
    for (; *piece != '\0'; ++piece) sink(*piece);
  };
  put(signature.function);
  sink('(');
  bool first = true;
  bool keyword_only_marked = false;
  for (const Param& param : signature.params) {
    if (!first) put(", ");
    first = false;
    if (param.keyword_only && !keyword_only_marked) {
      put("*, ");
      keyword_only_marked = true;
    }
    put(param.name);
    if (param.optional) {
      // A compile-time error: the signature line would not show what an absent argument means.
      if (param.default_text == nullptr) throw "an optional parameter needs the text of its default";
      sink('=');
      put(param.default_text);
    }
  }
  put(")\n--\n\n");
  put(text);
}

template <size_t N>
constexpr size_t docstring_size(const Signature<N>& signature, const char* text) {
  size_t size = 0;
  auto count = [&](char) { ++size; };
  write_docstring(signature, text, count);
  return size + 1;  // the terminating NUL
}

// The docstring of row `Index` of `Functions`, made at compile time.
template <const auto& Functions, size_t Index>
constexpr auto make_docstring() {
  constexpr const auto& function = std::get<Index>(Functions);
  std::array<char, docstring_size(function.signature, function.text)> text{};
  size_t at = 0;
  auto store = [&](char c) { text[at++] = c; };
  write_docstring(function.signature, function.text, store);
  return text;
}

template <const auto& Functions, size_t Index>
inline constexpr auto docstring = make_docstring<Functions, Index>();

// The body's call: with the module when it takes one parameter more than the arguments.
template <class Body, class State, class... Arguments>
decltype(auto) call_body(const Body& body, State& state, PyObject* module, Arguments... arguments) {
  if constexpr (std::is_invocable_v<const Body&, State&, PyObject*, Arguments...>) {
    return body(state, module, arguments...);
  } else {
    return body(state, arguments...);
  }
}

}  // namespace detail

// The method table of `Functions` (a constexpr std::tuple of ModuleFunction rows) for a module
// whose state is `State`.
template <class State, const auto& Functions>
class FunctionTable {
  static constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Functions)>>;

  // The host's METH_FASTCALL | METH_KEYWORDS entry of row `Index`.
  template <size_t Index>
  static PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr const auto& function = std::get<Index>(Functions);
    return run_in_module<State>(module, [&](State& state) -> Ref {
      const auto arguments = function.signature.parse(args, nargs, kwnames);
      return std::apply(
          [&](auto... argument) -> Ref {
            using Result = decltype(detail::call_body(function.body, state, module, argument...));
            if constexpr (std::is_void_v<Result>) {
              detail::call_body(function.body, state, module, argument...);
              return Ref::none();
            } else if constexpr (std::same_as<Result, bool>) {
              return bool_ref(detail::call_body(function.body, state, module, argument...));
            } else if constexpr (std::same_as<Result, long>) {
              return Ref::steal(PyLong_FromLong(detail::call_body(function.body, state, module, argument...)));
            } else {
              return detail::call_body(function.body, state, module, argument...);
            }
          },
          arguments);
    });
  }

  template <size_t Index>
  static PyMethodDef row() noexcept {
    static constexpr const auto& function = std::get<Index>(Functions);
    return {function.signature.function, as_cfunction(&entry<Index>), METH_FASTCALL | METH_KEYWORDS,
            detail::docstring<Functions, Index>.data()};
  }

  template <size_t... Index>
  static PyMethodDef* build(std::index_sequence<Index...>) noexcept {
    static PyMethodDef table[] = {row<Index>()..., {nullptr, nullptr, 0, nullptr}};
    return table;
  }

 public:
  // NULL-terminated, for a module definition or PyModule_AddFunctions.
  static PyMethodDef* methods() noexcept { return build(std::make_index_sequence<count>()); }
};

}  // namespace tarvik
