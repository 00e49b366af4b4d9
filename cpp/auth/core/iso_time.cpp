#include "auth/core/iso_time.hpp"

#include <datetime.h>
#include <time.h>

#include "common/names.hpp"

namespace tarvik::jwt {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr bool is_leap(int y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(int y, int m) noexcept {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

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
  if (!PyUnicode_IS_ASCII(text)) return std::nullopt;
  const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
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
    if (i + 6 != n || !digits(s + i + 1, 2, &off_hours) || s[i + 3] != ':' || !digits(s + i + 4, 2, &off_minutes) ||
        off_hours > 23 || off_minutes > 59) {
      return std::nullopt;
    }
    offset_minutes = static_cast<int64_t>(s[i] == '-' ? -1 : 1) * (off_hours * 60 + off_minutes);
    i += 6;
  }
  if (i != n) return std::nullopt;
  const int64_t local = days_from_civil(year, month, day) * kMicrosPerDay +
                        ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
  return local - offset_minutes * 60 * kMicrosPerSecond;
}

// datetime.fromisoformat(value), then the instant of the result (naive means UTC).
int64_t read_with_host(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
  PyObject* stack[] = {type, value};
  Ref parsed = Ref::steal(
      PyObject_VectorcallMethod(TARVIK_NAME("fromisoformat"), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  PyObject* dt = parsed.get();
  if (!PyDateTime_Check(dt)) {
    raise_format(PyExc_TypeError, "fromisoformat returned %.200s", Py_TYPE(dt)->tp_name);
  }
  int64_t offset = 0;
  if (PyDateTime_DATE_GET_TZINFO(dt) != Py_None) {
    Ref delta = Ref::steal(PyObject_CallMethodNoArgs(dt, TARVIK_NAME("utcoffset")));
    if (PyDelta_Check(delta.get())) {
      offset = PyDateTime_DELTA_GET_DAYS(delta.get()) * kMicrosPerDay +
               PyDateTime_DELTA_GET_SECONDS(delta.get()) * kMicrosPerSecond +
               PyDateTime_DELTA_GET_MICROSECONDS(delta.get());
    }
  }
  const int64_t local =
      days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) * kMicrosPerDay +
      ((PyDateTime_DATE_GET_HOUR(dt) * 60 + PyDateTime_DATE_GET_MINUTE(dt)) * 60 + PyDateTime_DATE_GET_SECOND(dt)) *
          kMicrosPerSecond +
      PyDateTime_DATE_GET_MICROSECOND(dt);
  return local - offset;
}

// Expiry texts read recently, with their instants: the store hands back the same expiry on every
// cache hit (the same string object from an in-memory store, an equal one from a file), so reading
// it again is skipped. A slot is chosen by the text's hash and matched by identity or equal text;
// the instant depends on nothing but the text, so a changed expiry simply misses. Each slot holds
// a strong reference, so an address is never mistaken for a later string's. Touched only with the
// GIL held and without running Python code in between.
struct RecentExpiry {
  PyObject* text = nullptr;
  Py_hash_t hash = 0;
  int64_t instant = 0;
};
constexpr size_t kRecentExpiries = 8;
RecentExpiry g_recent[kRecentExpiries];

std::optional<int64_t> read_common_form_cached(PyObject* text) {
  const Py_hash_t hash = PyObject_Hash(text);
  if (hash == -1) throw_error_set();
  RecentExpiry& slot = g_recent[static_cast<size_t>(hash) % kRecentExpiries];
  if (slot.text == text) return slot.instant;
  if (slot.text != nullptr && slot.hash == hash && PyUnicode_Compare(slot.text, text) == 0) return slot.instant;
  const auto instant = read_common_form(text);
  if (instant) {
    PyObject* previous = slot.text;
    Py_INCREF(text);
    slot = RecentExpiry{text, hash, *instant};
    Py_XDECREF(previous);
  }
  return instant;
}

}  // namespace

void init_iso_time() {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw_error_set();
}

int64_t read_instant(PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    if (auto instant = read_common_form_cached(value)) return *instant;
  }
  return read_with_host(value);
}

std::optional<int64_t> read_instant_or_none(PyObject* value) {
  try {
    return read_instant(value);
  } catch (const PyErrorSet&) {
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
