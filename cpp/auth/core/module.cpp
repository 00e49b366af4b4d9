// Module jwtkeeper: JWT tokens for the tool's backend systems.
#include <tuple>

#include "auth/core/lock_registry.hpp"
#include "auth/core/module_state.hpp"
#include "auth/core/token_manager.hpp"
#include "auth/core/token_request.hpp"
#include "common/function_table.hpp"

#if __has_include(<sys/file.h>)
// Reaches Python as `_FCNTL_AVAILABLE`, which get_token reads to decide whether to take the lock
// file as well as the thread lock.
#define TARVIK_HAVE_FLOCK 1
#else
#define TARVIK_HAVE_FLOCK 0
#endif

namespace tarvik::jwt {

namespace {

const char kModuleDoc[] =
    "JWT Token 管理模块。\n"
    "\n"
    "负责 Token 的获取、缓存、刷新和有效性检测。\n"
    "采用双层并发锁机制（铁律6）防止多进程/多线程重复获取 JWT：\n"
    "- Layer 1：threading.Lock（防同进程多线程并发）\n"
    "- Layer 2：fcntl.flock()（防多 CLI 进程并发，Windows 自动跳过）\n"
    "\n"
    "Token 生命周期三态：valid / needs_refresh / expired\n"
    "刷新阈值 REFRESH_THRESHOLD = 300s（距过期 5 分钟内触发）。\n";

// int(os.environ.get(name, default_text)): the variable's text when present (even if empty).
Ref threshold_from_environment(PyObject* environ, const char* name, const char* default_text) {
  // The default is text too, so it takes the same parsing route: "300" becomes 300. Text that is
  // no decimal integer, an empty one included, raises ValueError and the import fails.
  Ref key = Ref::steal(PyUnicode_FromString(name));
  Ref fallback = Ref::steal(PyUnicode_FromString(default_text));
  Ref value = mapping_get(environ, key.get(), fallback.get());
  if (PyLong_CheckExact(value.get())) return value;
  if (PyUnicode_Check(value.get())) return Ref::steal(PyLong_FromUnicodeObject(value.get(), 10));
  return Ref::steal(PyNumber_Long(value.get()));
}

constexpr std::tuple functions{
    ModuleFunction{signature("_get_thread_lock", arg("key", Kind::Str)), "", get_thread_lock},
    ModuleFunction{signature("_get_mcp_api_key_header"),
                   "获取 MCP API Key 请求头（仅在 HTTP/SSE 模式下有效）。\n"
                   "\n"
                   "CLI（stdio）模式下 get_current_api_key() 返回 None，不会附加 header。",
                   mcp_api_key_header},
};

void fill_module(PyObject* module, JwtState& state) {
  // The HTTP client and the error types, kept as module attributes and looked up at every use.
  Ref httpx = Ref::steal(PyImport_ImportModule("httpx"));
  set_attr(module, TARVIK_NAME_IN(state, "httpx"), httpx.get());
  Ref exceptions = Ref::steal(PyImport_ImportModule("tarvik.auth.exceptions"));
  // The classes are copied in at load: rebinding NotAuthenticatedError on this module changes what
  // later calls raise, rebinding it in tarvik.auth.exceptions does not.
  for (PyObject* name : {TARVIK_NAME_IN(state, "NotAuthenticatedError"), TARVIK_NAME_IN(state, "TokenFetchError")}) {
    set_attr(module, name, get_attr(exceptions.get(), name).get());
  }

  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref environ = get_attr(os.get(), TARVIK_NAME_IN(state, "environ"));
  // The environment is read here and not at each use, so later changes have to go through the
  // module attributes. REFRESH_THRESHOLD is compared with the seconds a token has left;
  // MAX_JWT_TTL caps the lifetime saved with a fetched token.
  Ref refresh = threshold_from_environment(environ.get(), "TARVIK_REFRESH_THRESHOLD", "300");
  set_attr(module, TARVIK_NAME_IN(state, "REFRESH_THRESHOLD"), refresh.get());
  Ref max_ttl = threshold_from_environment(environ.get(), "TARVIK_MAX_JWT_TTL", "86400");
  set_attr(module, TARVIK_NAME_IN(state, "MAX_JWT_TTL"), max_ttl.get());

  set_attr(module, TARVIK_NAME_IN(state, "_FCNTL_AVAILABLE"), bool_ref(TARVIK_HAVE_FLOCK != 0).get());
  init_lock_registry(module, state);
  add_token_manager_type(module, state);
}

}  // namespace

// Its address also serves as a key: in_module_of passes it on to find the JwtState behind an
// instance's type, so an instance of a subclass defined elsewhere still reaches this state.
PyModuleDef module_def = ModuleDefinition<JwtState, fill_module, Interpreters::OwnGil>::make(
    "jwtkeeper", kModuleDoc, FunctionTable<JwtState, functions>::methods());

}  // namespace tarvik::jwt

// Returns the definition, not a module: under multi-phase initialisation the import machinery
// creates the module object afterwards.
PyMODINIT_FUNC PyInit_jwtkeeper() { return PyModuleDef_Init(&tarvik::jwt::module_def); }
