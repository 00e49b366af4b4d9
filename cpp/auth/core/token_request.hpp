// The token request to a backend system: the MCP request header, the HTTP POST, and the
// translation of its failures into TokenFetchError.
#pragma once

#include "auth/core/module_state.hpp"

namespace tarvik::jwt {

// {"X-MCP-API-Key": key} for the current MCP request's API key, else {}; never fails with an
// ordinary error. Module function `_get_mcp_api_key_header()`.
Ref mcp_api_key_header(JwtState& state);

// POSTs {"session_id": session_id} to `url` with `httpx.post` (the header when non-empty, timeout
// 10 s or less when the current call ends sooner), lets `raise_for_status` refuse an error status and answers the
// decoded JSON body.
Ref post_token_request(JwtState& state, PyObject* url, PyObject* session_id, PyObject* header);

// Called while a request's error is pending: an ordinary error becomes TokenFetchError naming
// `name` ("获取 <name> JWT 失败: <status>" for an HTTP status error, "获取 <name> JWT 异常: <error>"
// otherwise) with the original as its context; anything else propagates unchanged.
[[noreturn]] void raise_fetch_error(JwtState& state, PyObject* name);

}  // namespace tarvik::jwt
