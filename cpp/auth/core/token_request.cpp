/*
 * Builds and sends the HTTP request that trades a session id for a backend's token, and turns a
 * failure into one module-level exception type. The header dict from the first function is meant
 * to be passed to the POST, which asks the request context for its timeout just before sending.
 * Both context lookups are best effort, so an ordinary error there falls back to a default, while
 * errors of the POST itself propagate to the caller, who can hand them to the translator while
 * still pending.
 */
#include "auth/core/token_request.hpp"

#include "auth/core/module_state.hpp"
#include "common/args.hpp"

namespace tarvik::jwt {

Ref mcp_api_key_header(JwtState& state) {
  Ref header = Ref::steal(PyDict_New());
  try {
    Ref context = Ref::steal(PyImport_ImportModule("tarvik.mcp.context"));
    Ref get_key = get_attr(context.get(), TARVIK_NAME_IN(state, "get_current_api_key"));
    Ref key = call(get_key.get());
    // A falsy key such as None or "" adds no entry, and the empty dict later becomes headers=None.
    if (truthy(key.get()))
      check_status(PyDict_SetItem(header.get(), TARVIK_NAME_IN(state, "X-MCP-API-Key"), key.get()));
  } catch (const PyErrorSet&) {
    if (!ordinary_error_pending()) throw;
    // The error must be cleared, since returning a result with an exception still set breaks the C
    // API contract.
    PyErr_Clear();
  }
  return header;
}

namespace {

// The seconds a token request may take: what is left of the current call (tarvik.mcp.context
// knows it, and TARVIK_BACKEND_TIMEOUT), at most 10; 10 when that cannot be asked.
Ref token_request_timeout(JwtState& state) {
  try {
    Ref context = Ref::steal(PyImport_ImportModule("tarvik.mcp.context"));
    Ref timeout_of = get_attr(context.get(), TARVIK_NAME_IN(state, "token_request_timeout"));
    return call(timeout_of.get());
  } catch (const PyErrorSet&) {
    if (!ordinary_error_pending()) throw;
    PyErr_Clear();
  }
  return Ref::steal(PyLong_FromLong(10));
}

}  // namespace

Ref post_token_request(JwtState& state, PyObject* url, PyObject* session_id, PyObject* header) {
  Ref httpx = module_global(state.module, TARVIK_NAME_IN(state, "httpx"));
  Ref post = get_attr(httpx.get(), TARVIK_NAME_IN(state, "post"));
  Ref body = Ref::steal(PyDict_New());
  check_status(PyDict_SetItem(body.get(), TARVIK_NAME_IN(state, "session_id"), session_id));
  Ref headers = truthy(header) ? Ref::borrow(header) : Ref::none();
  Ref timeout = token_request_timeout(state);
  PyObject* keywords =
      TARVIK_CACHED_IN(state, [] { return Ref::steal(Py_BuildValue("(sss)", "json", "headers", "timeout")); });
  // Slot 0 is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite
  // temporarily. Only url is positional; the last three values must stay in the order of the
  // keyword names.
  PyObject* stack[] = {nullptr, url, body.get(), headers.get(), timeout.get()};
  Ref response = Ref::steal(PyObject_Vectorcall(post.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
  // Checked before decoding, so a 503 with an HTML body surfaces as a status error, not a JSON
  // one.
  call_method(response.get(), TARVIK_NAME_IN(state, "raise_for_status"));
  return call_method(response.get(), TARVIK_NAME_IN(state, "json"));
}

void raise_fetch_error(JwtState& state, PyObject* name) {
  if (!PyErr_Occurred() || !ordinary_error_pending()) throw_error_set();
  HandledError handled;
  Ref httpx = module_global(state.module, TARVIK_NAME_IN(state, "httpx"));
  Ref status_error = get_attr(httpx.get(), TARVIK_NAME_IN(state, "HTTPStatusError"));
  Ref error_type = module_global(state.module, TARVIK_NAME_IN(state, "TokenFetchError"));
  // Timeouts, connection failures and undecodable bodies don't match here and get the second
  // message.
  if (PyErr_GivenExceptionMatches(handled.value(), status_error.get())) {
    Ref response = get_attr(handled.value(), TARVIK_NAME_IN(state, "response"));
    Ref status = get_attr(response.get(), TARVIK_NAME_IN(state, "status_code"));
    raise_with_message(error_type.get(), text("获取 ", name, " JWT 失败: ", formatted(status.get())).get());
  }
  raise_with_message(error_type.get(), text("获取 ", name, " JWT 异常: ", formatted(handled.value())).get());
}

}  // namespace tarvik::jwt
