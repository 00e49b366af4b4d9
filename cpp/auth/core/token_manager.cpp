/*
 * Implements the Python class that hands out a JWT per system alias, from the store while it is
 * valid and from the backend otherwise. get_token resolves the alias in the registry, takes the
 * thread lock, looks in the store, then takes the lock file where available, looks again and at
 * last fetches and saves. The steps between methods go through lookups on `self`, so overrides are
 * obeyed; a shortcut runs the C++ body directly when the lookup would find the class's own method.
 * add_token_manager_type fills the state fields those shortcuts compare against.
 */
#include "auth/core/token_manager.hpp"

#include <cmath>
#include <cstddef>

#include "auth/core/instance_lookup.hpp"
#include "auth/core/iso_time.hpp"
#include "auth/core/lock_registry.hpp"
#include "auth/core/module_state.hpp"
#include "auth/core/token_request.hpp"
#include "common/args.hpp"
#include "common/calendar.hpp"
#include "common/function_object.hpp"
#include "common/function_table.hpp"
#include "common/methods.hpp"

namespace tarvik::jwt {

namespace {

// `self._registry.get(alias)`: the system record of an alias.
Ref system_record(JwtState& state, PyObject* self, PyObject* alias) {
  Ref registry = registry_of(state, self);
  return call_method(registry.get(), TARVIK_NAME_IN(state, "get"), alias);
}

// ---------------------------------------------------------------------------------------------
// Token states

// The state of a token with `micros` microseconds of lifetime left: "valid" when the seconds left
// (`micros / 10**6`, a correctly rounded float, as the host's timedelta division gives) exceed the
// threshold, with the host's exact comparison of a float and any value.
PyObject* state_for(JwtState& state, int64_t micros, PyObject* threshold) {
  bool valid = false;
  // An int subclass, bool included, may define its own comparison, so it takes the generic route
  // below.
  const bool exact_int = PyLong_CheckExact(threshold);
  int overflow = 0;
  const long long whole = exact_int ? PyLong_AsLongLongAndOverflow(threshold, &overflow) : 0;
  // -1 comes back for a real -1, for an overflow and for an error; a set Python error marks the
  // last.
  if (whole == -1 && PyErr_Occurred()) throw_error_set();
  // A whole threshold of modest size compares in microseconds: the gap between two seconds counts
  // that differ is at least 1e-6, more than the float's rounding can close (its spacing near 2**31
  // is below 5e-7), so the float exceeds the threshold exactly when the count does.
  constexpr long long kModest = 1LL << 31;
  // The overflow test is needed although the range is checked too: an overflowing threshold reads
  // as -1, which lies inside the range.
  if (exact_int && overflow == 0 && whole > -kModest && whole < kModest) {
    // Strictly more than the threshold: with 300, a token with 300000001 microseconds left is
    // valid and one with exactly 300000000 needs a refresh.
    valid = micros > whole * calendar::kMicrosPerSecond;
  } else {
    // Floats, huge integers and other types compare as in Python; a type that cannot be ordered
    // against a float raises here.
    Ref remaining = Ref::steal(PyFloat_FromDouble(seconds_between(0, micros)));
    valid = check_status(PyObject_RichCompareBool(remaining.get(), threshold, Py_GT)) != 0;
  }
  if (valid) return TARVIK_NAME_IN(state, "valid");
  // Reached after the threshold test, so the threshold decides first: with -10, a token 5 seconds
  // past its expiry has already been called valid. With zero microseconds left and a threshold of
  // 0 or more, the answer is "expired".
  if (micros > 0) return TARVIK_NAME_IN(state, "needs_refresh");
  return TARVIK_NAME_IN(state, "expired");
}

// The state name of a token record (borrowed: an interned name the module keeps).
PyObject* status_of(JwtState& state, PyObject* token_data) {
  // `token_data` must be a dict; callers have checked that. A record without `expires_at`, or with
  // a text that is no date-time, counts as expired and so leads to a new fetch, while a value of
  // another type raises.
  PyObject* found = nullptr;
  if (check_status(PyDict_GetItemRef(token_data, TARVIK_NAME_IN(state, "expires_at"), &found)) == 0) {
    return TARVIK_NAME_IN(state, "expired");
  }
  Ref expires = Ref::steal(found);
  const auto instant = read_instant_or_none(state, expires.get());
  if (!instant) return TARVIK_NAME_IN(state, "expired");
  const int64_t micros = *instant - now_instant();
  // Looked up at each call, so a rebound REFRESH_THRESHOLD takes effect with the next check.
  Ref threshold = module_global(state.module, TARVIK_NAME_IN(state, "REFRESH_THRESHOLD"));
  return state_for(state, micros, threshold.get());
}

Ref token_status(JwtState& state, PyObject*, PyObject* token_data) {
  // Holds the record while key comparisons, the datetime route or the threshold's comparison may
  // run Python code that drops the caller's reference.
  Ref data = Ref::borrow(token_data);
  return Ref::borrow(status_of(state, data.get()));
}

// `self.token_status(token_data) == "valid"`. `plain_checked`: the caller already found that the
// instance is not plain, so only `token_status` itself is left to resolve.
bool status_is_valid(JwtState& state, PyObject* self, PyObject* token_data, bool plain_checked = false) {
  // The cheap test for a plain instance runs first; the fuller lookup is made when that fails or
  // the caller has already ruled it out.
  if ((!plain_checked && own_methods_in_place(state, self)) ||
      resolves_to_own(self, TARVIK_NAME_IN(state, "token_status"), state.own_token_status)) {
    // Comparing pointers is enough: status_of returns the same interned name object that this
    // lookup yields.
    return status_of(state, token_data) == TARVIK_NAME_IN(state, "valid");
  }
  Ref status = call_method(self, TARVIK_NAME_IN(state, "token_status"), token_data);
  // An override may return an equal string that is another object, so the text is compared. Any
  // other type is asked through its own `__eq__`, whose answer need not be a bool.
  if (PyUnicode_CheckExact(status.get())) return PyUnicode_Compare(status.get(), TARVIK_NAME_IN(state, "valid")) == 0;
  Ref equal = Ref::steal(PyObject_RichCompare(status.get(), TARVIK_NAME_IN(state, "valid"), Py_EQ));
  return truthy(equal.get());
}

bool is_valid_method(JwtState& state, PyObject* self, PyObject* token_data) {
  Ref data = Ref::borrow(token_data);
  return status_is_valid(state, self, data.get());
}

// ---------------------------------------------------------------------------------------------
// Login session

Ref get_session_id(JwtState& state, PyObject* self) {
  // Goes through `self._get_session_id`, so a subclass can supply the session; whatever it returns
  // must still be a string.
  return expect_str_result(call_method(self, TARVIK_NAME_IN(state, "_get_session_id")));
}

[[noreturn]] void raise_not_authenticated(JwtState& state, const char* message) {
  // Looked up when raising, so a class rebound on the module is the one raised.
  Ref error_type = module_global(state.module, TARVIK_NAME_IN(state, "NotAuthenticatedError"));
  raise_with_message(error_type.get(), text(message).get());
}

Ref private_get_session_id(JwtState& state, PyObject* self) {
  Ref store = store_of(state, self);
  Ref data = call_method(store.get(), TARVIK_NAME_IN(state, "load"));
  bool logged_in = truthy(data.get());
  if (logged_in) {
    Ref session = mapping_get(data.get(), TARVIK_NAME_IN(state, "session_id"));
    logged_in = truthy(session.get());
  }
  // An empty store record, a missing session id and an empty one all end here.
  if (!logged_in) raise_not_authenticated(state, "未登录，请运行: tarvik auth login");
  // Unlike a token's expiry, a missing or unreadable session expiry is an error: the subscript
  // raises KeyError and read_instant lets the ValueError through.
  Ref expires = get_item(data.get(), TARVIK_NAME_IN(state, "session_expires_at"));
  const int64_t expiry = read_instant(state, expires.get());
  // A session whose expiry equals the current microsecond still passes.
  if (expiry < now_instant()) raise_not_authenticated(state, "登录已过期，请重新运行: tarvik auth login");
  return expect_str_result(get_item(data.get(), TARVIK_NAME_IN(state, "session_id")));
}

// ---------------------------------------------------------------------------------------------
// Token request

// The token record of `system_key` in a freshly loaded store record, or None.
Ref cached_token_record(JwtState& state, PyObject* self, PyObject* system_key) {
  Ref store = store_of(state, self);
  // Loads from the store on each call and keeps nothing in the instance. The second look in
  // get_token depends on this to see what another process saved meanwhile.
  Ref data = call_method(store.get(), TARVIK_NAME_IN(state, "load"));
  if (!truthy_value(data.get())) return Ref::none();
  Ref tokens;
  if (PyDict_CheckExact(data.get())) {
    PyObject* found = nullptr;
    // A dict without `tokens` answers None at once; the branch below reaches the same result for
    // other mappings through an empty default.
    if (check_status(PyDict_GetItemRef(data.get(), TARVIK_NAME_IN(state, "tokens"), &found)) == 0) return Ref::none();
    tokens = Ref::steal(found);
  } else {
    Ref empty = Ref::steal(PyDict_New());
    tokens = mapping_get(data.get(), TARVIK_NAME_IN(state, "tokens"), empty.get());
  }
  return mapping_get(tokens.get(), system_key);
}

Ref fetch_token(JwtState& state, PyObject* self, PyObject* system_key, PyObject* url, PyObject* endpoint) {
  // The session and the header are obtained outside the try block, so a missing or expired login
  // reaches the caller as NotAuthenticatedError and not as a fetch error.
  Ref session_id = call_method(self, TARVIK_NAME_IN(state, "get_session_id"));
  Ref header = mcp_api_key_header(state);
  try {
    Ref full_url = text(url, endpoint);
    Ref data = post_token_request(state, full_url.get(), session_id.get(), header.get());
    // Used when the response names no lifetime: 7200 seconds, two hours.
    Ref default_lifetime = Ref::steal(PyLong_FromLong(7200));
    Ref expires_in = mapping_get(data.get(), TARVIK_NAME_IN(state, "expires_in"), default_lifetime.get());
    Ref max_ttl = module_global(state.module, TARVIK_NAME_IN(state, "MAX_JWT_TTL"));
    // The smaller of the two, as min(expires_in, MAX_JWT_TTL) gives it: with a cap of 86400,
    // 100000 becomes 86400 and 7200 stays. Values that cannot be compared raise and end in the
    // catch below.
    Ref lifetime =
        check_status(PyObject_RichCompareBool(max_ttl.get(), expires_in.get(), Py_LT)) ? max_ttl : expires_in;
    // A token that could never be returned is refused before it reaches the store.
    Ref jwt = expect_str_result(get_item(data.get(), TARVIK_NAME_IN(state, "jwt")));
    Ref store = store_of(state, self);
    // Saved before the token is returned, and inside the try block: a store that fails to save
    // turns the whole call into a fetch error, even though the backend has issued a token.
    call_method(store.get(), TARVIK_NAME_IN(state, "save_token"), system_key, jwt.get(), lifetime.get());
    return jwt;
  } catch (const PyErrorSet&) {
    raise_fetch_error(state, system_key);
  }
}

Ref fetch_token_method(JwtState& state, PyObject* self, PyObject* system_key, PyObject* url, PyObject* endpoint) {
  // The arguments are held here because the session lookup, the request and the store run other
  // code before the last use of the key.
  Ref key = Ref::borrow(system_key);
  Ref base = Ref::borrow(url);
  Ref path = Ref::borrow(endpoint);
  return fetch_token(state, self, key.get(), base.get(), path.get());
}

// `self._fetch_token(system["system_key"]..., system["url"], system["token_endpoint"])`.
Ref fetch_for_system(JwtState& state, PyObject* self, PyObject* system, PyObject* system_key) {
  // Read before `_fetch_token` is called, so a system without `url` or `token_endpoint` raises a
  // plain KeyError that fetch_token's catch block does not see.
  Ref url = get_item(system, TARVIK_NAME_IN(state, "url"));
  Ref endpoint = get_item(system, TARVIK_NAME_IN(state, "token_endpoint"));
  return call_method(self, TARVIK_NAME_IN(state, "_fetch_token"), system_key, url.get(), endpoint.get());
}

// ---------------------------------------------------------------------------------------------
// Token acquisition

// `self._is_valid(token_data)`, as a truth value.
bool valid_through_instance(JwtState& state, PyObject* self, PyObject* token_data) {
  // On a plain instance both `_is_valid` and `token_status` are the class's own, so the two calls
  // collapse into one status_of.
  if (own_methods_in_place(state, self)) {
    // Repeats the argument check that a real call of the method makes; without it a record that is
    // no dict would reach the dict functions in status_of.
    require_kind(token_data, "token_data", Kind::Dict);
    return status_of(state, token_data) == TARVIK_NAME_IN(state, "valid");
  }
  // `_is_valid` may be the own method while `token_status` is overridden, which is why
  // status_is_valid still resolves the latter.
  if (resolves_to_own(self, TARVIK_NAME_IN(state, "_is_valid"), state.own_is_valid)) {
    require_kind(token_data, "token_data", Kind::Dict);
    return status_is_valid(state, self, token_data, /*plain_checked=*/true);
  }
  return truthy(call_method(self, TARVIK_NAME_IN(state, "_is_valid"), token_data).get());
}

// The cached token when its record is truthy and `self._is_valid` says so; empty otherwise.
Ref valid_cached_token(JwtState& state, PyObject* self, PyObject* system_key) {
  Ref record = cached_token_record(state, self, system_key);
  // An empty Ref means no usable token, which is different from None or an empty string: get_token
  // tests for the Ref alone, so an empty `jwt` in a valid record counts as found.
  if (!truthy_value(record.get())) return Ref();
  if (!valid_through_instance(state, self, record.get())) return Ref();
  return get_item(record.get(), TARVIK_NAME_IN(state, "jwt"));
}

Ref get_token(JwtState& state, PyObject* self, PyObject* alias_arg) {
  Ref alias = Ref::borrow(alias_arg);
  Ref system = system_record(state, self, alias.get());
  Ref system_key = get_item(system.get(), TARVIK_NAME_IN(state, "system_key"));
  // Checked before any lock is taken: the lock file's name is built with string functions that
  // need a real str. The name "key" matches the parameter of `_get_thread_lock`.
  require_kind(system_key.get(), "key", Kind::Str);

  // Layer 1: one thread of this interpreter per system key.
  HeldLock thread_lock(state, get_thread_lock(state, system_key.get()));
  // The first look happens under the thread lock, so threads that waited for a fetch find its
  // token here and never open the lock file.
  Ref token = valid_cached_token(state, self, system_key.get());
  if (!token) {
    // Read from the module at each call, so a host that sets it to a false value leaves the thread
    // lock as the sole layer.
    Ref fcntl_available = module_global(state.module, TARVIK_NAME_IN(state, "_FCNTL_AVAILABLE"));
    if (!truthy(fcntl_available.get())) {
      token = fetch_for_system(state, self, system.get(), system_key.get());
    } else {
      // Layer 2: one process per system key. A waiter finds the token its predecessor saved.
      Ref store = store_of(state, self);
      Ref base_dir = get_attr(store.get(), TARVIK_NAME_IN(state, "base_dir"));
      // Constructing opens the file and acquire() waits for it. The object lives to the end of
      // this block, so the lock covers the second look, the fetch and the save, and is dropped
      // before the thread lock.
      FileLock file_lock(base_dir.get(), system_key.get());
      file_lock.acquire();
      token = valid_cached_token(state, self, system_key.get());
      // With the own `_fetch_token` the token is in the store when this returns, hence before the
      // file lock goes; a waiting process relies on that order.
      if (!token) token = fetch_for_system(state, self, system.get(), system_key.get());
    }
  }
  // Released explicitly so that a failing release raises; when something above throws, the
  // destructor releases instead.
  thread_lock.release();
  // The token may come from the store or from an overridden `_fetch_token`, so its type is checked
  // here for both.
  return expect_str_result(std::move(token));
}

// ---------------------------------------------------------------------------------------------
// Checks and refresh

Ref check_result(JwtState& state, bool valid, long long expires_in) {
  Ref result = Ref::steal(PyDict_New());
  check_status(PyDict_SetItem(result.get(), TARVIK_NAME_IN(state, "valid"), valid ? Py_True : Py_False));
  Ref seconds = Ref::steal(PyLong_FromLongLong(expires_in));
  check_status(PyDict_SetItem(result.get(), TARVIK_NAME_IN(state, "expires_in"), seconds.get()));
  return result;
}

Ref check_token(JwtState& state, PyObject* self, PyObject* alias_arg) {
  // Reports without fetching, locking or needing a login, and ignores REFRESH_THRESHOLD: with 120
  // seconds left and a threshold of 300 this answers valid, while `token_status` says
  // needs_refresh.
  Ref alias = Ref::borrow(alias_arg);
  Ref system = system_record(state, self, alias.get());
  Ref store = store_of(state, self);
  Ref data = record_or_empty(call_method(store.get(), TARVIK_NAME_IN(state, "load")));
  Ref empty = Ref::steal(PyDict_New());
  Ref tokens = mapping_get(data.get(), TARVIK_NAME_IN(state, "tokens"), empty.get());
  // `tokens.get(system["system_key"])`: the method is looked up before the key is read.
  Ref record;
  // Finding `get` on an exact dict cannot fail or run code, so the key may be read directly
  // without a visible change of order.
  if (PyDict_CheckExact(tokens.get())) {
    Ref system_key = get_item(system.get(), TARVIK_NAME_IN(state, "system_key"));
    record = dict_get(tokens.get(), system_key.get());
  } else {
    Ref get = get_attr(tokens.get(), TARVIK_NAME_IN(state, "get"));
    Ref system_key = get_item(system.get(), TARVIK_NAME_IN(state, "system_key"));
    record = call(get.get(), system_key.get());
  }
  if (!truthy(record.get())) return check_result(state, false, 0);

  Ref expires = Ref::steal_or_null(PyObject_GetItem(record.get(), TARVIK_NAME_IN(state, "expires_at")));
  if (!expires) {
    // A missing key alone means "not valid"; any other failure, such as a record that cannot be
    // subscripted, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_set();
    PyErr_Clear();
    return check_result(state, false, 0);
  }
  const auto instant = read_instant_or_none(state, expires.get());
  if (!instant) return check_result(state, false, 0);
  // Whole seconds, cut toward zero: 59.9 left reports 59, and 0.9 left becomes 0 and so counts as
  // not valid.
  const double remaining = std::trunc(seconds_between(now_instant(), *instant));
  if (remaining > 0) return check_result(state, true, static_cast<long long>(remaining));
  return check_result(state, false, 0);
}

Ref refresh_token(JwtState& state, PyObject* self, PyObject* alias_arg) {
  // Goes straight to the fetch, with no look at the stored token and neither of get_token's locks.
  Ref alias = Ref::borrow(alias_arg);
  Ref system = system_record(state, self, alias.get());
  Ref system_key = get_item(system.get(), TARVIK_NAME_IN(state, "system_key"));
  return expect_str_result(fetch_for_system(state, self, system.get(), system_key.get()));
}

Ref refresh_all(JwtState& state, PyObject* self) {
  Ref report = Ref::steal(PyDict_New());
  Ref registry = registry_of(state, self);
  Ref systems = call_method(registry.get(), TARVIK_NAME_IN(state, "list_all"));
  for_each_item(systems.get(), [&](PyObject* system) {
    try {
      Ref system_key = get_item(system, TARVIK_NAME_IN(state, "system_key"));
      fetch_for_system(state, self, system, system_key.get());
      // Read after the fetch, so a system without an alias has its token renewed before the
      // KeyError appears.
      Ref alias = get_item(system, TARVIK_NAME_IN(state, "alias"));
      check_status(PyObject_SetItem(report.get(), alias.get(), TARVIK_NAME_IN(state, "ok")));
    } catch (const PyErrorSet&) {
      // What does not count as an ordinary error ends the loop and leaves the method; the rest
      // become a line in the report and the next system follows.
      if (!ordinary_error_pending()) throw;
      HandledError handled;
      Ref outcome = text("失败: ", formatted(handled.value()));
      // An error here is outside the try block, so a missing alias ends refresh_all and the report
      // is lost. For a repeated alias the later outcome replaces the earlier one.
      Ref alias = get_item(system, TARVIK_NAME_IN(state, "alias"));
      check_status(PyObject_SetItem(report.get(), alias.get(), outcome.get()));
    }
  });
  return report;
}

// ---------------------------------------------------------------------------------------------
// Stateless session tokens

Ref get_token_by_session(JwtState& state, PyObject* self, PyObject* session_arg, PyObject* alias_arg) {
  // Touches neither the store nor the locks: two calls with the same arguments make two requests.
  Ref session_id = Ref::borrow(session_arg);
  Ref alias = Ref::borrow(alias_arg);
  Ref system = system_record(state, self, alias.get());
  Ref header = mcp_api_key_header(state);
  try {
    // Read inside the try block, so a missing `url` is handled by raise_fetch_error, unlike in
    // fetch_for_system. The value is turned into text, where `_fetch_token` requires a str.
    Ref url = formatted(get_item(system.get(), TARVIK_NAME_IN(state, "url")).get());
    Ref endpoint = formatted(get_item(system.get(), TARVIK_NAME_IN(state, "token_endpoint")).get());
    Ref full_url = text(url, endpoint);
    Ref data = post_token_request(state, full_url.get(), session_id.get(), header.get());
    return expect_str_result(get_item(data.get(), TARVIK_NAME_IN(state, "jwt")));
  } catch (const PyErrorSet&) {
    // Passes the alias the caller gave, where fetch_token passes the system key.
    raise_fetch_error(state, alias.get());
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and the type

void init_instance(JwtState& state, PyObject* self, PyObject* store, PyObject* registry) {
  // Held across the attribute writes, which may run a subclass's __setattr__.
  Ref store_ref = Ref::borrow(store);
  Ref registry_ref = Ref::borrow(registry);
  // own_methods_in_place accepts an instance dict with these two names and no others. A third
  // attribute set here would send each instance to the slower lookups.
  set_attr(self, TARVIK_NAME_IN(state, "_store"), store_ref.get());
  set_attr(self, TARVIK_NAME_IN(state, "_registry"), registry_ref.get());
}

constexpr Method kInit{signature("__init__", arg("store"), arg("registry")),
                       "Args:\n"
                       "store: CredentialStore 实例，用于读写凭证\n"
                       "registry: SystemRegistry 实例，用于查找系统配置",
                       init_instance};

// `__init__` is absent from the `methods` table; add_token_manager_type installs it from this
// record once the type exists.
constexpr FunctionInfo kInitInfo =
    InitFunction<JwtState, kInit, module_def>::info("TokenManager.__init__", "tarvik.auth.core.jwtkeeper");

using Gc = GcSlots<TokenManagerObject, &TokenManagerObject::weakrefs, &TokenManagerObject::dict>;

// The Dict kinds of `token_status` and `_is_valid` must agree with the require_kind calls in
// valid_through_instance, which bypasses these entries.
constexpr std::tuple methods{
    Method{signature("token_status", arg("token_data", Kind::Dict)), "返回 Token 三态：valid / needs_refresh / expired",
           token_status},
    Method{signature("_is_valid", arg("token_data", Kind::Dict)), "判断 Token 是否处于 valid 状态（无需刷新）。",
           is_valid_method},
    Method{signature("get_token", arg("alias", Kind::Str)), "", get_token},
    Method{signature("get_session_id"),
           "返回当前有效 session_id。\n"
           "\n"
           "对外暴露公共接口，避免 SDK 直接依赖私有实现细节。",
           get_session_id},
    Method{signature("_get_session_id"), "", private_get_session_id},
    Method{signature("_fetch_token", arg("system_key", Kind::Str), arg("url", Kind::Str), arg("endpoint", Kind::Str)),
           "向后端请求新的 JWT 并保存到凭证存储。", fetch_token_method},
    Method{signature("check_token", arg("alias", Kind::Str)),
           "检查指定系统 Token 有效性，返回 {valid: bool, expires_in: int}。", check_token},
    Method{signature("refresh_token", arg("alias", Kind::Str)), "强制刷新指定系统的 JWT（忽略缓存有效期）。",
           refresh_token},
    Method{signature("refresh_all"), "刷新所有已注册系统的 JWT，返回 {alias: \"ok\"/\"失败: 原因\"} 字典。",
           refresh_all},
    Method{signature("get_token_by_session", arg("session_id", Kind::Str), arg("alias", Kind::Str)),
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
           "TokenFetchError: 后端请求失败",
           get_token_by_session},
};

constexpr char kTypeName[] = "TokenManager";
constexpr char kTypeText[] = "JWT Token 管理器，协调凭证存储和系统注册表完成 Token 生命周期管理。";

// PyType_GenericNew hands out zeroed memory, so `dict` and `weakrefs` start as null, a state
// own_methods_in_place allows for. An object made without `__init__` has no `_store` and raises
// AttributeError at its first use.
auto slots = InstanceDict<TokenManagerObject>::slots<Gc>({
    {Py_tp_doc, const_cast<char*>(class_docstring<kTypeName, kInit, kTypeText>.data())},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, MethodTable<JwtState, methods, module_def>::methods()},
});

PyType_Spec type_spec = InstanceDict<TokenManagerObject>::spec("tarvik.auth.core.jwtkeeper.TokenManager", slots.data());

}  // namespace

void add_token_manager_type(PyObject* module, JwtState& state) {
  // Tying the type to the module is what lets in_module_of get from an instance to this module's
  // state.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  // The descriptors the type was made with, before anything could replace them.
  state.manager_type = Py_NewRef(type.get());
  // Taken from the class dicts as unbound descriptors, because the shortcuts compare object
  // identity with what the same lookup finds later.
  Ref is_valid = class_attribute(reinterpret_cast<PyTypeObject*>(type.get()), TARVIK_NAME_IN(state, "_is_valid"));
  Ref status = class_attribute(reinterpret_cast<PyTypeObject*>(type.get()), TARVIK_NAME_IN(state, "token_status"));
  // Ownership passes to the state, whose clear_own drops it.
  state.own_is_valid = is_valid.release();
  state.own_token_status = status.release();
  Ref function_type = make_function_type(module, "tarvik.auth.core.jwtkeeper.function");
  install_init_function(function_type.get(), type.get(), kInitInfo);
  // Published last, after `__init__` is installed, so the module attribute refers to a finished
  // class.
  set_attr(module, TARVIK_NAME_IN(state, "TokenManager"), type.get());
}

}  // namespace tarvik::jwt
