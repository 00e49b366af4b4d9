#include "auth/core/token_manager.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <structmember.h>

#include "auth/core/iso_time.hpp"
#include "auth/core/lock_registry.hpp"
#include "auth/core/module_state.hpp"
#include "auth/core/token_request.hpp"
#include "common/args.hpp"

namespace tarvik::jwt {

namespace {

// What attribute lookup on an instance resolved to, remembered while neither the instance's
// __dict__ nor its type has changed: every change to a dict gives it a new version and every change
// to a type (or to a base) a new version tag, both unique in the process, so matching versions mean
// that the same lookups would find the same things.
struct InstanceLookups {
  uint64_t dict_version = 0;  // 0: nothing remembered
  unsigned int type_version = 0;
  // `self._store` and `self._registry` when found in the instance's __dict__ with no class attribute
  // of that name in the way (borrowed from the dict); null: look them up in full.
  PyObject* store = nullptr;
  PyObject* registry = nullptr;
  // `self._is_valid` and `self.token_status` are this type's own methods.
  bool own_is_valid = false;
  bool own_token_status = false;
};

struct TokenManagerObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
  InstanceLookups lookups;
};

PyObject* token_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* is_valid_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

template <auto Function>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// True when `self.<name>` resolves, as attribute lookup would, to this type's own method
// `implementation`: no override in a subclass, none in the instance's __dict__, and the type's
// ordinary attribute lookup. Then the method can be run directly, skipping the call machinery.
bool resolves_to_own(PyObject* self, PyObject* name, PyCFunction implementation) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* descriptor = _PyType_Lookup(type, name);
  if (descriptor == nullptr || Py_TYPE(descriptor) != &PyMethodDescr_Type) return false;
  if (reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method->ml_meth != implementation) return false;
  PyObject** dict = _PyObject_GetDictPtr(self);
  if (dict != nullptr && *dict != nullptr) {
    if (PyDict_GetItemWithError(*dict, name) != nullptr) return false;
    if (PyErr_Occurred()) throw_error_set();
  }
  return true;
}

// `self.<name>` straight from the instance's __dict__ when ordinary attribute lookup would find it
// there; null when it would not (a class attribute of that name, or none in the dict).
PyObject* plain_instance_attr(PyTypeObject* type, PyObject* dict, PyObject* name) {
  if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, name) != nullptr) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (found == nullptr && PyErr_Occurred()) throw_error_set();
  return found;
}

const InstanceLookups& lookups_of(PyObject* self) {
  InstanceLookups& remembered = reinterpret_cast<TokenManagerObject*>(self)->lookups;
  PyTypeObject* type = Py_TYPE(self);
  // Subclasses keep the __dict__ slot of this type; the general lookup covers any other layout.
  PyObject** dict_slot = type->tp_dictoffset == offsetof(TokenManagerObject, dict)
                             ? &reinterpret_cast<TokenManagerObject*>(self)->dict
                             : _PyObject_GetDictPtr(self);
  PyObject* dict = dict_slot == nullptr ? nullptr : *dict_slot;
  if (dict != nullptr && remembered.dict_version == dict_version(dict) &&
      PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && remembered.type_version == type->tp_version_tag) {
    return remembered;
  }
  InstanceLookups fresh;
  fresh.own_is_valid = resolves_to_own(self, TARVIK_NAME("_is_valid"), as_cfunction<is_valid_method>());
  fresh.own_token_status = resolves_to_own(self, TARVIK_NAME("token_status"), as_cfunction<token_status>());
  if (dict != nullptr) {
    const uint64_t version = dict_version(dict);
    fresh.store = plain_instance_attr(type, dict, TARVIK_NAME("_store"));
    fresh.registry = plain_instance_attr(type, dict, TARVIK_NAME("_registry"));
    // Kept only when nothing changed while looking (a key's __eq__ could have run code).
    if (*dict_slot == dict && dict_version(dict) == version && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
      fresh.dict_version = version;
      fresh.type_version = type->tp_version_tag;
    }
  }
  remembered = fresh;
  return remembered;
}

Ref store_of(PyObject* self) {
  PyObject* store = lookups_of(self).store;
  return store != nullptr ? Ref::borrow(store) : get_attr(self, TARVIK_NAME("_store"));
}
Ref registry_of(PyObject* self) {
  PyObject* registry = lookups_of(self).registry;
  return registry != nullptr ? Ref::borrow(registry) : get_attr(self, TARVIK_NAME("_registry"));
}

// `self._registry.get(alias)`: the system record of an alias.
Ref system_record(PyObject* self, PyObject* alias) {
  Ref registry = registry_of(self);
  return call_method(registry.get(), TARVIK_NAME("get"), alias);
}

// ---------------------------------------------------------------------------------------------
// Token states

// `remaining > threshold` with the host's exact comparison of a real and any value.
bool exceeds(double remaining, PyObject* threshold) {
  if (PyLong_CheckExact(threshold)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(threshold, &overflow);
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    constexpr long long kExact = 1LL << 53;
    if (overflow == 0 && value > -kExact && value < kExact) return remaining > static_cast<double>(value);
  }
  Ref real = Ref::steal(PyFloat_FromDouble(remaining));
  return check_status(PyObject_RichCompareBool(real.get(), threshold, Py_GT)) != 0;
}

PyObject* status_of(PyObject* module, PyObject* token_data) {
  PyObject* expires = PyDict_GetItemWithError(token_data, TARVIK_NAME("expires_at"));
  if (expires == nullptr) {
    if (PyErr_Occurred()) throw_error_set();
    return TARVIK_NAME("expired");
  }
  Ref expires_ref = Ref::borrow(expires);
  const auto instant = read_instant_or_none(expires_ref.get());
  if (!instant) return TARVIK_NAME("expired");
  const double remaining = seconds_between(now_instant(), *instant);
  static RememberedGlobal threshold_global;
  Ref threshold = module_global(module, TARVIK_NAME("REFRESH_THRESHOLD"), threshold_global);
  if (exceeds(remaining, threshold.get())) return TARVIK_NAME("valid");
  if (remaining > 0) return TARVIK_NAME("needs_refresh");
  return TARVIK_NAME("expired");
}

const char kTokenStatusDoc[] =
    "token_status($self, token_data)\n--\n\n返回 Token 三态：valid / needs_refresh / expired";

// `self.token_status(token_data) == "valid"`.
bool status_is_valid(PyObject* self, PyObject* token_data, bool own_token_status) {
  if (own_token_status) {
    require_kind(token_data, "token_data", Kind::Dict);
    return status_of(check(module_of(self)), token_data) == TARVIK_NAME("valid");
  }
  Ref status = call_method(self, TARVIK_NAME("token_status"), token_data);
  if (PyUnicode_CheckExact(status.get())) {
    return PyUnicode_Compare(status.get(), TARVIK_NAME("valid")) == 0;
  }
  Ref equal = Ref::steal(PyObject_RichCompare(status.get(), TARVIK_NAME("valid"), Py_EQ));
  return truthy(equal.get());
}

PyObject* token_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"token_status", {arg("token_data", Kind::Dict)}};
    auto [token_data] = signature.parse(args, nargs, kwnames);
    PyObject* module = check(module_of(self));
    return Ref::borrow(status_of(module, token_data));
  });
}

const char kIsValidDoc[] = "_is_valid($self, token_data)\n--\n\n判断 Token 是否处于 valid 状态（无需刷新）。";

PyObject* is_valid_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"_is_valid", {arg("token_data", Kind::Dict)}};
    auto [token_data] = signature.parse(args, nargs, kwnames);
    return bool_ref(status_is_valid(self, token_data, lookups_of(self).own_token_status));
  });
}

// ---------------------------------------------------------------------------------------------
// Login session

const char kGetSessionIdDoc[] =
    "get_session_id($self)\n--\n\n"
    "返回当前有效 session_id。\n"
    "\n"
    "对外暴露公共接口，避免 SDK 直接依赖私有实现细节。";

PyObject* get_session_id(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    parse_no_arguments("get_session_id", nargs, kwnames);
    return expect_str_result(call_method(self, TARVIK_NAME("_get_session_id")));
  });
}

const char kPrivateGetSessionIdDoc[] = "_get_session_id($self)\n--\n\n";

PyObject* private_get_session_id(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    parse_no_arguments("_get_session_id", nargs, kwnames);
    PyObject* module = check(module_of(self));
    Ref store = store_of(self);
    Ref data = call_method(store.get(), TARVIK_NAME("load"));
    bool logged_in = truthy(data.get());
    if (logged_in) {
      Ref session = mapping_get(data.get(), TARVIK_NAME("session_id"));
      logged_in = truthy(session.get());
    }
    if (!logged_in) {
      Ref error_type = module_global(module, TARVIK_NAME("NotAuthenticatedError"));
      raise_with_message(error_type.get(), text("未登录，请运行: tarvik auth login").get());
    }
    Ref expires = get_item(data.get(), TARVIK_NAME("session_expires_at"));
    const int64_t expiry = read_instant(expires.get());
    if (expiry < now_instant()) {
      Ref error_type = module_global(module, TARVIK_NAME("NotAuthenticatedError"));
      raise_with_message(error_type.get(), text("登录已过期，请重新运行: tarvik auth login").get());
    }
    return expect_str_result(get_item(data.get(), TARVIK_NAME("session_id")));
  });
}

// ---------------------------------------------------------------------------------------------
// Token request

// The token record of `system_key` in a freshly loaded store record, or None.
Ref cached_token_record(PyObject* self, PyObject* system_key) {
  Ref store = store_of(self);
  Ref data = call_method(store.get(), TARVIK_NAME("load"));
  if (!truthy_value(data.get())) return Ref::none();
  Ref tokens;
  if (PyDict_CheckExact(data.get())) {
    PyObject* found = PyDict_GetItemWithError(data.get(), TARVIK_NAME("tokens"));
    if (found == nullptr) {
      if (PyErr_Occurred()) throw_error_set();
      return Ref::none();  // {}.get(system_key)
    }
    tokens = Ref::borrow(found);
  } else {
    Ref empty = Ref::steal(PyDict_New());
    tokens = mapping_get(data.get(), TARVIK_NAME("tokens"), empty.get());
  }
  return mapping_get(tokens.get(), system_key);
}

// `self._is_valid(token_data)`, as a truth value.
bool valid_through_instance(PyObject* self, PyObject* token_data) {
  const InstanceLookups& lookups = lookups_of(self);
  if (lookups.own_is_valid) {
    require_kind(token_data, "token_data", Kind::Dict);
    return status_is_valid(self, token_data, lookups.own_token_status);
  }
  return truthy(call_method(self, TARVIK_NAME("_is_valid"), token_data).get());
}

const char kFetchTokenDoc[] =
    "_fetch_token($self, system_key, url, endpoint)\n--\n\n向后端请求新的 JWT 并保存到凭证存储。";

Ref fetch_token(PyObject* self, PyObject* module, PyObject* system_key, PyObject* url, PyObject* endpoint) {
  Ref session_id = call_method(self, TARVIK_NAME("get_session_id"));
  Ref header = mcp_api_key_header();
  try {
    Ref full_url = text(url, endpoint);
    Ref data = post_token_request(module, full_url.get(), session_id.get(), header.get());
    Ref default_lifetime = Ref::steal(PyLong_FromLong(7200));
    Ref expires_in = mapping_get(data.get(), TARVIK_NAME("expires_in"), default_lifetime.get());
    Ref max_ttl = module_global(module, TARVIK_NAME("MAX_JWT_TTL"));
    Ref lifetime =
        check_status(PyObject_RichCompareBool(max_ttl.get(), expires_in.get(), Py_LT)) ? max_ttl : expires_in;
    Ref jwt = get_item(data.get(), TARVIK_NAME("jwt"));
    Ref store = store_of(self);
    call_method(store.get(), TARVIK_NAME("save_token"), system_key, jwt.get(), lifetime.get());
    return expect_str_result(std::move(jwt));
  } catch (const PyErrorSet&) {
    raise_fetch_error(module, system_key);
  }
}

PyObject* fetch_token_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<3> signature{
        "_fetch_token", {arg("system_key", Kind::Str), arg("url", Kind::Str), arg("endpoint", Kind::Str)}};
    auto [system_key, url, endpoint] = signature.parse(args, nargs, kwnames);
    PyObject* module = check(module_of(self));
    return expect_str_result(fetch_token(self, module, system_key, url, endpoint));
  });
}

// `self._fetch_token(system["system_key"]..., system["url"], system["token_endpoint"])`.
Ref fetch_for_system(PyObject* self, PyObject* system, PyObject* system_key) {
  Ref url = get_item(system, TARVIK_NAME("url"));
  Ref endpoint = get_item(system, TARVIK_NAME("token_endpoint"));
  return call_method(self, TARVIK_NAME("_fetch_token"), system_key, url.get(), endpoint.get());
}

// ---------------------------------------------------------------------------------------------
// Token acquisition

const char kGetTokenDoc[] = "get_token($self, alias)\n--\n\n";

// The cached token when its record is truthy and valid; empty otherwise.
Ref valid_cached_token(PyObject* self, PyObject* system_key) {
  Ref record = cached_token_record(self, system_key);
  if (truthy_value(record.get()) && valid_through_instance(self, record.get())) {
    return get_item(record.get(), TARVIK_NAME("jwt"));
  }
  return Ref();
}

PyObject* get_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"get_token", {arg("alias", Kind::Str)}};
    // The usual call, one positional string, needs no argument parsing.
    PyObject* alias = PyVectorcall_NARGS(nargs) == 1 && kwnames == nullptr && PyUnicode_CheckExact(args[0])
                          ? args[0]
                          : std::get<0>(signature.parse(args, nargs, kwnames));
    PyObject* module = check(module_of(self));
    Ref system = system_record(self, alias);
    Ref system_key = get_item(system.get(), TARVIK_NAME("system_key"));
    require_kind(system_key.get(), "key", Kind::Str);

    // Layer 1: one thread of this process per system key.
    HeldLock thread_lock(get_thread_lock(module, system_key.get()));
    Ref token = valid_cached_token(self, system_key.get());
    if (!token) {
      Ref fcntl_available = module_global(module, TARVIK_NAME("_FCNTL_AVAILABLE"));
      if (!truthy(fcntl_available.get())) {
        token = fetch_for_system(self, system.get(), system_key.get());
      } else {
        // Layer 2: one process per system key. A waiter finds the token its predecessor saved.
        Ref store = store_of(self);
        Ref base_dir = get_attr(store.get(), TARVIK_NAME("base_dir"));
        FileLock file_lock(base_dir.get(), system_key.get());
        file_lock.acquire();
        token = valid_cached_token(self, system_key.get());
        if (!token) token = fetch_for_system(self, system.get(), system_key.get());
      }
    }
    thread_lock.release();
    return expect_str_result(std::move(token));
  });
}

// ---------------------------------------------------------------------------------------------
// Checks and refresh

const char kCheckTokenDoc[] =
    "check_token($self, alias)\n--\n\n检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。";

Ref check_result(bool valid, long long expires_in) {
  Ref result = Ref::steal(PyDict_New());
  check_status(PyDict_SetItem(result.get(), TARVIK_NAME("valid"), valid ? Py_True : Py_False));
  Ref seconds = Ref::steal(PyLong_FromLongLong(expires_in));
  check_status(PyDict_SetItem(result.get(), TARVIK_NAME("expires_in"), seconds.get()));
  return result;
}

PyObject* check_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"check_token", {arg("alias", Kind::Str)}};
    auto [alias] = signature.parse(args, nargs, kwnames);
    Ref system = system_record(self, alias);
    Ref store = store_of(self);
    Ref data = record_or_empty(call_method(store.get(), TARVIK_NAME("load")));
    Ref empty = Ref::steal(PyDict_New());
    Ref tokens = mapping_get(data.get(), TARVIK_NAME("tokens"), empty.get());
    Ref system_key = get_item(system.get(), TARVIK_NAME("system_key"));
    Ref record = mapping_get(tokens.get(), system_key.get());
    if (!truthy(record.get())) return check_result(false, 0);

    PyObject* raw = PyObject_GetItem(record.get(), TARVIK_NAME("expires_at"));
    if (raw == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_set();
      PyErr_Clear();
      return check_result(false, 0);
    }
    Ref expires = Ref::steal(raw);
    const auto instant = read_instant_or_none(expires.get());
    if (!instant) return check_result(false, 0);
    const double remaining = std::trunc(seconds_between(now_instant(), *instant));
    if (remaining > 0) return check_result(true, static_cast<long long>(remaining));
    return check_result(false, 0);
  });
}

const char kRefreshTokenDoc[] = "refresh_token($self, alias)\n--\n\n强制刷新指定系统的 JWT（忽略缓存有效期）。";

PyObject* refresh_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<1> signature{"refresh_token", {arg("alias", Kind::Str)}};
    auto [alias] = signature.parse(args, nargs, kwnames);
    Ref system = system_record(self, alias);
    Ref system_key = get_item(system.get(), TARVIK_NAME("system_key"));
    return expect_str_result(fetch_for_system(self, system.get(), system_key.get()));
  });
}

const char kRefreshAllDoc[] =
    "refresh_all($self)\n--\n\n刷新所有已注册系统的 JWT，返回 {alias: \"ok\"/\"失败: 原因\"} 字典。";

PyObject* refresh_all(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    parse_no_arguments("refresh_all", nargs, kwnames);
    Ref report = Ref::steal(PyDict_New());
    Ref registry = registry_of(self);
    Ref systems = call_method(registry.get(), TARVIK_NAME("list_all"));
    Ref iterator = Ref::steal(PyObject_GetIter(systems.get()));
    for (;;) {
      Ref system = Ref::steal_or_null(PyIter_Next(iterator.get()));
      if (!system) {
        if (PyErr_Occurred()) throw_error_set();
        break;
      }
      try {
        Ref system_key = get_item(system.get(), TARVIK_NAME("system_key"));
        fetch_for_system(self, system.get(), system_key.get());
        Ref alias = get_item(system.get(), TARVIK_NAME("alias"));
        check_status(PyObject_SetItem(report.get(), alias.get(), TARVIK_NAME("ok")));
      } catch (const PyErrorSet&) {
        if (!ordinary_error_pending()) throw;
        HandledError handled;
        Ref outcome = text("失败: ", formatted(handled.value()));
        Ref alias = get_item(system.get(), TARVIK_NAME("alias"));
        check_status(PyObject_SetItem(report.get(), alias.get(), outcome.get()));
      }
    }
    return report;
  });
}

// ---------------------------------------------------------------------------------------------
// Stateless session tokens

const char kGetTokenBySessionDoc[] =
    "get_token_by_session($self, session_id, alias)\n--\n\n"
    "无状态模式：使用外部传入的 session_id 直接向后端请求 JWT。\n"
    "\n"
    "不读取本地 CredentialStore，也不保存返回的 JWT。\n"
    "适用于远程共享 MCP 服务器场景，由调用方自行管理凭证。\n"
    "\n"
    "Args:\n"
    "session_id: 用户登录后获得的 session_id\n"
    "alias: 系统别名（如 erp、wms）\n"
    "\n"
    "Returns:\n"
    "JWT 字符串\n"
    "\n"
    "Raises:\n"
    "TokenFetchError: 后端请求失败";

PyObject* get_token_by_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    static const Signature<2> signature{"get_token_by_session",
                                        {arg("session_id", Kind::Str), arg("alias", Kind::Str)}};
    auto [session_id, alias] = signature.parse(args, nargs, kwnames);
    PyObject* module = check(module_of(self));
    Ref system = system_record(self, alias);
    Ref header = mcp_api_key_header();
    try {
      Ref url = formatted(get_item(system.get(), TARVIK_NAME("url")).get());
      Ref endpoint = formatted(get_item(system.get(), TARVIK_NAME("token_endpoint")).get());
      Ref full_url = text(url, endpoint);
      Ref data = post_token_request(module, full_url.get(), session_id, header.get());
      return expect_str_result(get_item(data.get(), TARVIK_NAME("jwt")));
    } catch (const PyErrorSet&) {
      raise_fetch_error(module, alias);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Construction and the type

void init_instance(PyObject* self, PyObject* store, PyObject* registry) {
  set_attr(self, TARVIK_NAME("_store"), store);
  set_attr(self, TARVIK_NAME("_registry"), registry);
}

const Signature<2> kInitSignature{"__init__", {arg("store"), arg("registry")}};

const char kInitDoc[] =
    "__init__($self, store, registry)\n--\n\n"
    "Args:\n"
    "store: CredentialStore 实例，用于读写凭证\n"
    "registry: SystemRegistry 实例，用于查找系统配置";

PyObject* init_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Ref {
    auto [store, registry] = kInitSignature.parse(args, nargs, kwnames);
    init_instance(self, store, registry);
    return Ref::none();
  });
}

int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded_status([&] {
    // The same argument rules as the vectorcall form: positional items, then keyword values.
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    std::vector<PyObject*> stack(static_cast<size_t>(positional + keywords));
    for (Py_ssize_t i = 0; i < positional; ++i) stack[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (keywords > 0) {
      kwnames = Ref::steal(PyTuple_New(keywords));
      Py_ssize_t position = 0;
      Py_ssize_t index = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), index, key);
        stack[static_cast<size_t>(positional + index)] = value;
        ++index;
      }
    }
    auto [store, registry] = kInitSignature.parse(stack.data(), positional, kwnames.get());
    init_instance(self, store, registry);
  });
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<TokenManagerObject*>(self)->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int tp_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TokenManagerObject*>(self)->dict);
  return 0;
}

void tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<TokenManagerObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  tp_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"__init__", as_cfunction<init_method>(), kFastcall | METH_COEXIST, kInitDoc},
    {"token_status", as_cfunction<token_status>(), kFastcall, kTokenStatusDoc},
    {"_is_valid", as_cfunction<is_valid_method>(), kFastcall, kIsValidDoc},
    {"get_token", as_cfunction<get_token>(), kFastcall, kGetTokenDoc},
    {"get_session_id", as_cfunction<get_session_id>(), kFastcall, kGetSessionIdDoc},
    {"_get_session_id", as_cfunction<private_get_session_id>(), kFastcall, kPrivateGetSessionIdDoc},
    {"_fetch_token", as_cfunction<fetch_token_method>(), kFastcall, kFetchTokenDoc},
    {"check_token", as_cfunction<check_token>(), kFastcall, kCheckTokenDoc},
    {"refresh_token", as_cfunction<refresh_token>(), kFastcall, kRefreshTokenDoc},
    {"refresh_all", as_cfunction<refresh_all>(), kFastcall, kRefreshAllDoc},
    {"get_token_by_session", as_cfunction<get_token_by_session>(), kFastcall, kGetTokenBySessionDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(TokenManagerObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TokenManagerObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kTypeDoc[] =
    "TokenManager(store, registry)\n--\n\n"
    "JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {Py_tp_init, reinterpret_cast<void*>(tp_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "tarvik.auth.core.jwtkeeper.TokenManager",
    sizeof(TokenManagerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyObject* module_of(PyObject* self) { return PyType_GetModuleByDef(Py_TYPE(self), &module_def); }

void add_token_manager_type(PyObject* module) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  set_attr(module, TARVIK_NAME("TokenManager"), type.get());
}

}  // namespace tarvik::jwt
