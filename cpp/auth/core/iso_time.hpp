// Expiry instants written as ISO-8601 date-times, and the remaining lifetime up to them.
#pragma once

#include <cstdint>
#include <optional>

#include "common/pyref.hpp"

namespace tarvik::jwt {
struct JwtState;
}

namespace tarvik::jwt {

// The instant `value` denotes, in microseconds since the epoch, as `datetime.fromisoformat(value)`
// reads it, a date-time without UTC offset being taken as UTC. A text that is no date-time raises
// the host's ValueError; a value that is not a string its TypeError.
int64_t read_instant(JwtState& state, PyObject* value);

// The same, but a text that is no date-time (ValueError) gives nullopt.
std::optional<int64_t> read_instant_or_none(JwtState& state, PyObject* value);

// `datetime.now(timezone.utc)` in microseconds since the epoch.
int64_t now_instant() noexcept;

// `(later - earlier).total_seconds()` for two instants in microseconds.
double seconds_between(int64_t earlier, int64_t later);

}  // namespace tarvik::jwt
