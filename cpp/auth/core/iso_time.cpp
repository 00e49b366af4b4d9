/*
 * Turns expiry texts into int64 microseconds since the epoch and measures the gap between two such
 * instants. A plain string first goes to a native reader of one fixed layout; what it declines
 * goes to datetime.fromisoformat, whose result is taken apart field by field, so both routes end
 * in the same kind of count. A Python failure travels as a C++ exception with the Python error
 * still set, and the `_or_none` variant turns the ValueError case into an empty result.
 */
#include "auth/core/iso_time.hpp"

#include <time.h>

#include "auth/core/module_state.hpp"
#include "common/calendar.hpp"

namespace tarvik::jwt {

namespace {

using calendar::days_from_civil;
using calendar::days_in_month;
using calendar::kMicrosPerDay;
using calendar::kMicrosPerSecond;

// Reads exactly `count` characters without a length check, so the caller must know they exist. A
// sign or space is refused, and `*out` stays untouched on failure.
bool digits(const char* p, int count, int* out) noexcept {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  *out = value;
  return true;
}

// The common form the store writes, read natively:
//   YYYY-MM-DDTHH:MM:SS[.fff|.ffffff][Z|+HH:MM|-HH:MM]
// Anything else (other ISO forms, out-of-range fields) is left to datetime.fromisoformat, which
// decides whether it is a date-time at all; this reader accepts nothing that it would refuse.
std::optional<int64_t> read_common_form(PyObject* text) noexcept {
  // An ASCII string holds one byte per character, so the offsets below index characters directly;
  // digits of other scripts fall to the host's reader.
  if (!PyUnicode_IS_ASCII(text)) return std::nullopt;
  const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // 19 is the length of YYYY-MM-DDTHH:MM:SS, which keeps the fixed offsets below inside the text.
  if (n < 19) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(s, 4, &year) || s[4] != '-' || !digits(s + 5, 2, &month) || s[7] != '-' || !digits(s + 8, 2, &day) ||
      s[10] != 'T' || !digits(s + 11, 2, &hour) || s[13] != ':' || !digits(s + 14, 2, &minute) || s[16] != ':' ||
      !digits(s + 17, 2, &second)) {
    return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  Py_ssize_t i = 19;
  int micros = 0;
  if (i < n && s[i] == '.') {
    int fraction = 0;
    // Six digits are tried before three, and the next character must not be a digit: .250Z gives
    // 250000 microseconds, while .1234567 fails both tests and goes to the host.
    if (i + 7 <= n && digits(s + i + 1, 6, &fraction) && (i + 7 == n || s[i + 7] < '0' || s[i + 7] > '9')) {
      micros = fraction;
      i += 7;
    } else if (i + 4 <= n && digits(s + i + 1, 3, &fraction) && (i + 4 == n || s[i + 4] < '0' || s[i + 4] > '9')) {
      micros = fraction * 1000;
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  int64_t offset_minutes = 0;
  if (i < n && s[i] == 'Z') {
    i += 1;
  } else if (i < n && (s[i] == '+' || s[i] == '-')) {
    int off_hours, off_minutes;
    // Requiring the offset to end the text comes first, since it also keeps the reads after it in
    // bounds.
    if (i + 6 != n || !digits(s + i + 1, 2, &off_hours) || s[i + 3] != ':' || !digits(s + i + 4, 2, &off_minutes) ||
        off_hours > 23 || off_minutes > 59) {
      return std::nullopt;
    }
    // Local time runs ahead of UTC for a plus sign: 12:00+02:00 gives 120 minutes, subtracted at
    // the end to reach 10:00 UTC.
    offset_minutes = static_cast<int64_t>(s[i] == '-' ? -1 : 1) * (off_hours * 60 + off_minutes);
    i += 6;
  }
  if (i != n) return std::nullopt;
  const int64_t local = days_from_civil(year, month, day) * kMicrosPerDay +
                        ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
  return local - offset_minutes * 60 * kMicrosPerSecond;
}

// `int(getattr(object, name))` for the small integer fields of a date-time.
int64_t int_field(PyObject* object, PyObject* name) {
  Ref value = get_attr(object, name);
  const long long number = PyLong_AsLongLong(value.get());
  // -1 is both the error marker and a real value: a timedelta for -05:00 has days -1 and seconds
  // 68400.
  if (number == -1 && PyErr_Occurred()) throw_error_set();
  return number;
}

// datetime.fromisoformat(value), then the instant of the result (naive means UTC).
int64_t read_with_host(JwtState& state, PyObject* value) {
  PyObject* datetime_type = TARVIK_CACHED_IN(state, [&] {
    Ref module = Ref::steal(PyImport_ImportModule("datetime"));
    return get_attr(module.get(), TARVIK_NAME_IN(state, "datetime"));
  });
  Ref parsed = call_method(datetime_type, TARVIK_NAME_IN(state, "fromisoformat"), value);
  PyObject* dt = parsed.get();
  int64_t offset = 0;
  Ref delta = call_method(dt, TARVIK_NAME_IN(state, "utcoffset"));
  if (delta.get() != Py_None) {
    offset = int_field(delta.get(), TARVIK_NAME_IN(state, "days")) * kMicrosPerDay +
             int_field(delta.get(), TARVIK_NAME_IN(state, "seconds")) * kMicrosPerSecond +
             int_field(delta.get(), TARVIK_NAME_IN(state, "microseconds"));
  }
  const int64_t days =
      days_from_civil(int_field(dt, TARVIK_NAME_IN(state, "year")), int_field(dt, TARVIK_NAME_IN(state, "month")),
                      int_field(dt, TARVIK_NAME_IN(state, "day")));
  const int64_t seconds_of_day =
      (int_field(dt, TARVIK_NAME_IN(state, "hour")) * 60 + int_field(dt, TARVIK_NAME_IN(state, "minute"))) * 60 +
      int_field(dt, TARVIK_NAME_IN(state, "second"));
  const int64_t local =
      days * kMicrosPerDay + seconds_of_day * kMicrosPerSecond + int_field(dt, TARVIK_NAME_IN(state, "microsecond"));
  return local - offset;
}

}  // namespace

int64_t read_instant(JwtState& state, PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    if (auto instant = read_common_form(value)) return *instant;
  }
  return read_with_host(state, value);
}

std::optional<int64_t> read_instant_or_none(JwtState& state, PyObject* value) {
  try {
    return read_instant(state, value);
  } catch (const PyErrorSet&) {
    // Other errors, such as the TypeError for a value that is no string, still reach the caller.
    // The ValueError must be cleared because the function returns normally.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

int64_t now_instant() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

double seconds_between(int64_t earlier, int64_t later) {
  const int64_t micros = later - earlier;
  // 2**53 microseconds is about 285 years. Past it the conversion to double could round before the
  // division rounds again, so Python's integer division, which rounds once, takes over.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (micros > -kExact && micros < kExact) {
    // Both operands are exact doubles, so the quotient is the correctly rounded one, as int / int.
    return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
  }
  Ref numerator = Ref::steal(PyLong_FromLongLong(micros));
  Ref denominator = Ref::steal(PyLong_FromLongLong(kMicrosPerSecond));
  Ref quotient = Ref::steal(PyNumber_TrueDivide(numerator.get(), denominator.get()));
  return PyFloat_AsDouble(quotient.get());
}

}  // namespace tarvik::jwt
