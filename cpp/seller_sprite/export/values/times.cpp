// Epoch-millisecond timestamps shown as a UTC date, or as the China time next to the site time,
// and the time zone of a site. Instants well inside the calendar are converted here (a fixed
// offset added, a database zone asked through `fromutc`); the rest goes through datetime whole.
#include "seller_sprite/export/values/times.hpp"
#include "common/args.hpp"
#include "common/calendar.hpp"
#include "seller_sprite/export/values/host_rules.hpp"

namespace tarvik::xlsx {
namespace {

using calendar::kMicrosPerDay;
using calendar::kMicrosPerSecond;
using support::upper;

// ---------------------------------------------------------------------------------------------
// Time zones

// zoneinfo.ZoneInfo, which keeps its own cache of zones.
PyObject* zone_info_type(XlsxState& state) {
  return TARVIK_CACHED_IN(state, [&] {
    Ref module = Ref::steal(PyImport_ImportModule("zoneinfo"));
    return get_attr(module.get(), TARVIK_NAME_IN(state, "ZoneInfo"));
  });
}

// zoneinfo.ZoneInfoNotFoundError.
PyObject* zone_not_found(XlsxState& state) {
  return TARVIK_CACHED_IN(state, [&] {
    Ref module = Ref::steal(PyImport_ImportModule("zoneinfo"));
    return get_attr(module.get(), TARVIK_NAME_IN(state, "ZoneInfoNotFoundError"));
  });
}

// zone name -> the zone last returned for it.
PyObject* recent_zones(XlsxState& state) {
  return TARVIK_CACHED_IN(state, [&] { return Ref::steal(PyDict_New()); });
}

// ZoneInfo keeps only its last eight zones alive; a zone nobody holds is read from the database
// again on its next use. The zones last returned for each name are held here so that ZoneInfo's
// own cache keeps answering: every call still asks ZoneInfo, so a cleared cache or a changed
// search path is seen as before.
void keep_alive(XlsxState& state, PyObject* name, PyObject* zone) {
  constexpr Py_ssize_t kMostZones = 64;
  PyObject* recent = recent_zones(state);
  if (PyDict_GET_SIZE(recent) >= kMostZones) PyDict_Clear(recent);
  if (PyUnicode_CheckExact(name)) check_status(PyDict_SetItem(recent, name, zone));
}

// `table.get(code)` of a table that a host may have rebound; empty when absent.
Ref table_lookup(PyObject* table, PyObject* code) {
  if (PyDict_CheckExact(table)) {
    PyObject* found = nullptr;
    check_status(PyDict_GetItemRef(table, code, &found));
    return Ref::steal_or_null(found);
  }
  Ref found = Ref::steal_or_null(PyObject_GetItem(table, code));
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_set();
    PyErr_Clear();
  }
  return found;
}

// The zone of an upper-cased site code: the IANA zone named in SITE_TIMEZONES (China's entry for
// an unknown code), or the entry's fixed-offset zone when the database has no such zone.
Ref timezone_for_code(XlsxState& state, PyObject* module, PyObject* code) {
  Ref table = get_attr(module, TARVIK_NAME_IN(state, "SITE_TIMEZONES"));
  Ref entry = table_lookup(table.get(), code);
  if (!entry) entry = Ref::steal(PyObject_GetItem(table.get(), TARVIK_NAME_IN(state, "CN")));
  auto [name, fallback] = support::unpack_pair(entry.get());
  // Both made before the call: a cached object is never built while an error is pending.
  Ref zone_info = Ref::borrow(zone_info_type(state));
  Ref not_found = Ref::borrow(zone_not_found(state));
  Ref zone = Ref::steal_or_null(PyObject_CallOneArg(zone_info.get(), name.get()));
  if (zone) {
    keep_alive(state, name.get(), zone.get());
    return zone;
  }
  if (!PyErr_ExceptionMatches(not_found.get())) throw_error_set();
  PyErr_Clear();
  return fallback;
}

// ---------------------------------------------------------------------------------------------
// Wall-clock times

// Instants computed here: 1000-01-02 to 9999-12-30 UTC, so that any offset of less than a day
// stays within four-digit years. Everything else goes through datetime itself (its errors too).
constexpr int64_t kFirstNativeSecond = calendar::days_from_civil(1000, 1, 2) * calendar::kSecondsPerDay;
constexpr int64_t kLastNativeSecond = calendar::days_from_civil(9999, 12, 30) * calendar::kSecondsPerDay;

// The offset of a fixed-offset `datetime.timezone` in microseconds; false for any other zone.
bool fixed_offset_of(XlsxState& state, PyDateTime_CAPI& api, PyObject* tz, int64_t& offset) {
  if (tz == api.TimeZone_UTC) {
    offset = 0;
    return true;
  }
  if (Py_TYPE(tz) != Py_TYPE(api.TimeZone_UTC)) return false;
  Ref delta = Ref::steal(PyObject_CallMethodOneArg(tz, TARVIK_NAME_IN(state, "utcoffset"), Py_None));
  if (!PyObject_TypeCheck(delta.get(), api.DeltaType)) return false;
  offset = (int64_t{PyDateTime_DELTA_GET_DAYS(delta.get())} * calendar::kSecondsPerDay +
            PyDateTime_DELTA_GET_SECONDS(delta.get())) *
               kMicrosPerSecond +
           PyDateTime_DELTA_GET_MICROSECONDS(delta.get());
  return offset > -kMicrosPerDay && offset < kMicrosPerDay;
}

enum class Layout { Date, ShortTime };

const char* strftime_format(Layout layout) { return layout == Layout::Date ? "%Y-%m-%d" : "%m.%d %H:%M"; }

void put2(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

Ref render(const calendar::Clock& clock, Layout layout) {
  char text[16];
  if (layout == Layout::Date) {
    const auto year = static_cast<unsigned>(clock.date.year);  // four digits here
    text[0] = static_cast<char>('0' + year / 1000 % 10);
    text[1] = static_cast<char>('0' + year / 100 % 10);
    put2(text + 2, year % 100);
    text[4] = '-';
    put2(text + 5, clock.date.month);
    text[7] = '-';
    put2(text + 8, clock.date.day);
    return support::ascii({text, 10});
  }
  put2(text, clock.date.month);
  text[2] = '.';
  put2(text + 3, clock.date.day);
  text[5] = ' ';
  put2(text + 6, clock.hour);
  text[8] = ':';
  put2(text + 9, clock.minute);
  return support::ascii({text, 11});
}

// `datetime.fromtimestamp(seconds, tz).strftime(format)` for the two layouts: a fixed offset is
// added here; another zone converts the UTC moment itself (`tz.fromutc`), as fromtimestamp has it
// do; instants outside the window go through fromtimestamp whole.
Ref format_instant(XlsxState& state, double seconds, PyObject* tz, Layout layout) {
  PyDateTime_CAPI& api = datetime_api(state);
  Ref moment;
  if (const auto utc = calendar::micros_of_timestamp(seconds, kFirstNativeSecond, kLastNativeSecond)) {
    int64_t offset = 0;
    if (fixed_offset_of(state, api, tz, offset)) return render(calendar::clock_of(*utc + offset), layout);
    const calendar::Clock at = calendar::clock_of(*utc);
    Ref universal = Ref::steal(api.DateTime_FromDateAndTime(
        static_cast<int>(at.date.year), static_cast<int>(at.date.month), static_cast<int>(at.date.day),
        static_cast<int>(at.hour), static_cast<int>(at.minute), static_cast<int>(at.second),
        static_cast<int>(at.microsecond), tz, api.DateTimeType));
    moment = Ref::steal(PyObject_CallMethodOneArg(tz, TARVIK_NAME_IN(state, "fromutc"), universal.get()));
  } else {
    Ref timestamp = Ref::steal(PyFloat_FromDouble(seconds));
    Ref arguments = Ref::steal(PyTuple_Pack(2, timestamp.get(), tz));
    moment =
        Ref::steal(api.DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api.DateTimeType), arguments.get(), nullptr));
  }
  if (Py_IS_TYPE(moment.get(), api.DateTimeType) && PyDateTime_GET_YEAR(moment.get()) >= 1000) {
    calendar::Clock clock{};
    clock.date.year = PyDateTime_GET_YEAR(moment.get());
    clock.date.month = static_cast<unsigned>(PyDateTime_GET_MONTH(moment.get()));
    clock.date.day = static_cast<unsigned>(PyDateTime_GET_DAY(moment.get()));
    clock.hour = static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(moment.get()));
    clock.minute = static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(moment.get()));
    return render(clock, layout);
  }
  // Years before 1000 (the platform's %Y decides their width) and other kinds of result.
  return Ref::steal(PyObject_CallMethod(moment.get(), "strftime", "s", strftime_format(layout)));
}

}  // namespace

Ref timezone_for_site(XlsxState& state, PyObject* module, PyObject* site) {
  Ref code = upper(state, site);
  return timezone_for_code(state, module, code.get());
}

Ref date_millis(XlsxState& state, PyObject* value) {
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME_IN(state, ""));
  const double seconds = to_real(value) / 1000.0;
  return format_instant(state, seconds, datetime_api(state).TimeZone_UTC, Layout::Date);
}

Ref keyword_reverse_updated_time(XlsxState& state, PyObject* module, PyObject* value, PyObject* site) {
  require_kind(site, "site", Kind::Str);
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME_IN(state, ""));
  const double seconds = to_real(value) / 1000.0;
  Ref china_zone = timezone_for_code(state, module, TARVIK_NAME_IN(state, "CN"));
  Ref china_time = format_instant(state, seconds, china_zone.get(), Layout::ShortTime);
  Ref code = upper(state, site);
  Ref site_zone = timezone_for_code(state, module, code.get());
  Ref site_time = format_instant(state, seconds, site_zone.get(), Layout::ShortTime);
  Ref labels = get_attr(module, TARVIK_NAME_IN(state, "SITE_TIME_LABELS"));
  Ref label = table_lookup(labels.get(), code.get());
  Ref label_text = text_form(label ? label.get() : code.get());
  return concat(
      {TARVIK_NAME_IN(state, "中"), china_time.get(), TARVIK_NAME_IN(state, "\n"), label_text.get(), site_time.get()});
}

}  // namespace tarvik::xlsx
