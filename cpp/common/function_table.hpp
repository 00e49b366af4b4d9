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
//
// A type's methods are rows of the same shape, `Method{signature(...), "...", body}`, whose body
// takes the state of the module that defined the type, then `self`, then the arguments:
//
//   PyMethodDef* methods = MethodTable<State, methods_of_the_type, module_def>::methods();
//
// What is not a method table entry takes its texts from a row or Signature too: `text_signature`
// for a function object's `__text_signature__`, `class_docstring` for the constructor line of a
// class's docstring (and InitFunction, in function_object.hpp, for a class's `__init__`).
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

template <size_t N, class Body>
struct Method {
  Signature<N> signature;
  const char* text;  // the docstring after its signature line ("name($self, ...)")
  Body body;
};

template <size_t N, class Body>
Method(Signature<N>, const char*, Body) -> Method<N, Body>;

namespace detail {

template <class Row>
inline constexpr bool is_method = false;
template <size_t N, class Body>
inline constexpr bool is_method<Method<N, Body>> = true;

template <class Sink>
constexpr void write_piece(const char* piece, Sink& sink) {
  for (; *piece != '\0'; ++piece) sink(*piece);
}

// Writes "(a, b, *, c='x')" (a method's with "$self" first) into `sink` (counting or storing).
template <size_t N, class Sink>
constexpr void write_parameters(const Signature<N>& signature, bool method, Sink& sink) {
  sink('(');
  if (method) write_piece("$self", sink);
  bool first = !method;
  bool keyword_only_marked = false;
  for (const Param& param : signature.params) {
    if (!first) write_piece(", ", sink);
    first = false;
    if (param.keyword_only && !keyword_only_marked) {
      write_piece("*, ", sink);
      keyword_only_marked = true;
    }
    write_piece(param.name, sink);
    if (param.optional) {
      // A compile-time error: the signature line would not show what an absent argument means.
      if (param.default_text == nullptr) throw "an optional parameter needs the text of its default";
      sink('=');
      write_piece(param.default_text, sink);
    }
  }
  sink(')');
}

// Writes "name(a, b, *, c='x')\n--\n\n" and the text: a docstring whose first line the host reads
// as the text signature.
template <size_t N, class Sink>
constexpr void write_docstring(const char* name, const Signature<N>& signature, bool method, const char* text,
                               Sink& sink) {
  write_piece(name, sink);
  write_parameters(signature, method, sink);
  write_piece("\n--\n\n", sink);
  write_piece(text, sink);
}

// The text a `Writer{}(sink)` gives, made at compile time, with its terminating NUL.
template <class Writer>
constexpr auto make_text() {
  constexpr size_t size = [] {
    size_t count = 1;
    auto counter = [&](char) { ++count; };
    Writer{}(counter);
    return count;
  }();
  std::array<char, size> text{};
  size_t at = 0;
  auto store = [&](char c) { text[at++] = c; };
  Writer{}(store);
  return text;
}

template <size_t N>
constexpr const Signature<N>& signature_of(const Signature<N>& signature) {
  return signature;
}
template <class Row>
constexpr const auto& signature_of(const Row& row) {
  return row.signature;
}

// The docstring of row `Index` of `Rows`.
template <const auto& Rows, size_t Index>
struct RowDocstring {
  template <class Sink>
  constexpr void operator()(Sink& sink) const {
    const auto& row = std::get<Index>(Rows);
    write_docstring(row.signature.function, row.signature, is_method<std::remove_cvref_t<decltype(row)>>, row.text,
                    sink);
  }
};

template <const auto& Source, bool Method>
struct ParameterList {
  template <class Sink>
  constexpr void operator()(Sink& sink) const {
    write_parameters(signature_of(Source), Method, sink);
  }
};

template <const auto& Name, const auto& Init, const auto& Text>
struct ClassDocstring {
  template <class Sink>
  constexpr void operator()(Sink& sink) const {
    write_docstring(Name, signature_of(Init), false, Text, sink);
  }
};

template <const auto& Rows, size_t Index>
inline constexpr auto docstring = make_text<RowDocstring<Rows, Index>>();

// The body's call: with the module when it takes one parameter more than the arguments.
template <class Body, class State, class... Arguments>
decltype(auto) call_body(const Body& body, State& state, PyObject* module, Arguments... arguments) {
  if constexpr (std::is_invocable_v<const Body&, State&, PyObject*, Arguments...>) {
    return body(state, module, arguments...);
  } else {
    return body(state, arguments...);
  }
}

// Runs `call` and answers its result as a Ref: a Ref as it is, a bool or a long as a Python
// value, nothing as None.
template <class Call>
Ref as_result(Call&& call) {
  using Result = decltype(call());
  if constexpr (std::is_void_v<Result>) {
    call();
    return Ref::none();
  } else if constexpr (std::same_as<Result, bool>) {
    return bool_ref(call());
  } else if constexpr (std::same_as<Result, long>) {
    return Ref::steal(PyLong_FromLong(call()));
  } else {
    return call();
  }
}

// The NULL-terminated method table of the rows of `Rows`, each row's entry point given by `Entry`.
template <const auto& Rows, template <size_t> class Entry, size_t... Index>
PyMethodDef* build_table(std::index_sequence<Index...>) noexcept {
  static PyMethodDef table[] = {{std::get<Index>(Rows).signature.function, as_cfunction(&Entry<Index>::call),
                                 METH_FASTCALL | METH_KEYWORDS, docstring<Rows, Index>.data()}...,
                                {nullptr, nullptr, 0, nullptr}};
  return table;
}

// Runs the Method row `row` of a type made from the module `Definition` on `self` and the arguments.
template <class State, PyModuleDef& Definition, class Row>
PyObject* call_method(const Row& row, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return run_for_type<State>(Py_TYPE(self), &Definition, [&](State& state) -> Ref {
    return std::apply([&](auto... argument) { return as_result([&] { return row.body(state, self, argument...); }); },
                      row.signature.parse(args, nargs, kwnames));
  });
}

template <const auto& Rows>
inline constexpr size_t row_count = std::tuple_size_v<std::remove_cvref_t<decltype(Rows)>>;

}  // namespace detail

// The "(a, *, b='x')" a function object shows as `__text_signature__`, from a Signature or a row
// ("($self, ...)" for a method).
template <const auto& Source, bool Method>
inline constexpr auto text_signature = detail::make_text<detail::ParameterList<Source, Method>>();

// A class's docstring, "Name(a, b)\n--\n\n" then `Text`: the constructor's signature line, from the
// Signature or row of the class's `__init__`.
template <const auto& Name, const auto& Init, const auto& Text>
inline constexpr auto class_docstring = detail::make_text<detail::ClassDocstring<Name, Init, Text>>();

// The method table of `Functions` (a constexpr std::tuple of ModuleFunction rows) for a module
// whose state is `State`.
template <class State, const auto& Functions>
class FunctionTable {
  // The host's METH_FASTCALL | METH_KEYWORDS entry of row `Index`.
  template <size_t Index>
  struct Entry {
    static PyObject* call(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
      static constexpr const auto& function = std::get<Index>(Functions);
      return run_in_module<State>(module, [&](State& state) -> Ref {
        return std::apply(
            [&](auto... argument) {
              return detail::as_result([&] { return detail::call_body(function.body, state, module, argument...); });
            },
            function.signature.parse(args, nargs, kwnames));
      });
    }
  };

 public:
  // NULL-terminated, for a module definition or PyModule_AddFunctions.
  static PyMethodDef* methods() noexcept {
    return detail::build_table<Functions, Entry>(std::make_index_sequence<detail::row_count<Functions>>());
  }
};

// The method table of `Methods` (a constexpr std::tuple of Method rows) for a type made from the
// module `Definition`, whose state is `State`.
template <class State, const auto& Methods, PyModuleDef& Definition>
class MethodTable {
  template <size_t Index>
  struct Entry {
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
      return detail::call_method<State, Definition>(std::get<Index>(Methods), self, args, nargs, kwnames);
    }
  };

 public:
  // NULL-terminated, for a type's Py_tp_methods slot.
  static PyMethodDef* methods() noexcept {
    return detail::build_table<Methods, Entry>(std::make_index_sequence<detail::row_count<Methods>>());
  }
};

}  // namespace tarvik
