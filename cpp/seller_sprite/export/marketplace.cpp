// Marketplace links (the row's storefront, product and seller pages), seller country codes, and
// epoch-millisecond timestamps shown as a UTC date or as the China time next to the site time.
#include "seller_sprite/export/marketplace.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdint>

#include "common/args.hpp"
#include "seller_sprite/export/formatting_support.hpp"
#include "seller_sprite/export/values.hpp"

namespace tarvik::xlsx {
namespace {

using support::ascii;
using support::fastcall;
using support::upper;

// ---------------------------------------------------------------------------------------------
// Storefronts

struct Storefront {
  const char* station;
  long market_id;
  const char* host;
};

// Tested in this order: a station word wins over a later entry's id, an id over a later word.
constexpr Storefront kStorefronts[] = {
    {"JAPAN", 6, "www.amazon.co.jp"}, {"GERMANY", 4, "www.amazon.de"}, {"UNITED_KINGDOM", 3, "www.amazon.co.uk"},
    {"CANADA", 7, "www.amazon.ca"},   {"FRANCE", 5, "www.amazon.fr"},  {"ITALY", 8, "www.amazon.it"},
    {"SPAIN", 9, "www.amazon.es"},    {"INDIA", 10, "www.amazon.in"},
};
constexpr size_t kStorefrontCount = sizeof(kStorefronts) / sizeof(kStorefronts[0]);

// The interned station words, ids and hosts, made once.
struct StorefrontNames {
  PyObject* station[kStorefrontCount];
  PyObject* id[kStorefrontCount];
  PyObject* host[kStorefrontCount];
  PyObject* default_host;
};

const StorefrontNames& storefront_names() {
  static StorefrontNames names = [] {
    StorefrontNames made{};
    for (size_t i = 0; i < kStorefrontCount; ++i) {
      made.station[i] = check(PyUnicode_InternFromString(kStorefronts[i].station));
      made.id[i] = check(PyLong_FromLong(kStorefronts[i].market_id));
      made.host[i] = check(PyUnicode_InternFromString(kStorefronts[i].host));
    }
    made.default_host = check(PyUnicode_InternFromString("www.amazon.com"));
    return made;
  }();
  return names;
}

// `market_id == id`, numeric equality (6 and 6.0 match, "6" does not).
bool same_market(PyObject* market_id, long id, PyObject* id_object) {
  if (market_id == Py_None) return false;
  if (PyLong_CheckExact(market_id) || PyBool_Check(market_id)) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(market_id, &overflow);
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    return overflow == 0 && value == id;
  }
  if (PyFloat_CheckExact(market_id)) return PyFloat_AS_DOUBLE(market_id) == static_cast<double>(id);
  if (PyUnicode_CheckExact(market_id)) return false;
  return check_status(PyObject_RichCompareBool(market_id, id_object, Py_EQ)) != 0;
}

// `station == word` for an upper-cased station text.
bool same_station(PyObject* station, PyObject* word) {
  if (station == word) return true;
  if (PyUnicode_CheckExact(station)) {
    return PyUnicode_GET_LENGTH(station) == PyUnicode_GET_LENGTH(word) && PyUnicode_Compare(station, word) == 0;
  }
  return check_status(PyObject_RichCompareBool(station, word, Py_EQ)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Time zones and wall-clock times

PyDateTime_CAPI* datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw_error_set();
  }
  return PyDateTimeAPI;
}

struct ZoneInfoNames {
  PyObject* zone_info;
  PyObject* not_found;
  PyObject* recent;  // zone name -> the zone last returned for it
};

// zoneinfo.ZoneInfo (which keeps its own cache of zones) and its "not found" error.
const ZoneInfoNames& zoneinfo_names() {
  static ZoneInfoNames names{};
  if (names.zone_info == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("zoneinfo"));
    Ref zone_info = get_attr(module.get(), TARVIK_NAME("ZoneInfo"));
    Ref not_found = get_attr(module.get(), TARVIK_NAME("ZoneInfoNotFoundError"));
    // The import may let another thread in; the first one to finish keeps its names.
    if (names.zone_info == nullptr) {
      names.recent = check(PyDict_New());  // kept for the process, as are the names
      names.not_found = not_found.release();
      names.zone_info = zone_info.release();
    }
  }
  return names;
}

// ZoneInfo keeps only its last eight zones alive; a zone nobody holds is read from the database
// again on its next use. The zones last returned for each name are held here so that ZoneInfo's
// own cache keeps answering: every call still asks ZoneInfo, so a cleared cache or a changed
// search path is seen as before.
void keep_alive(const ZoneInfoNames& zoneinfo, PyObject* name, PyObject* zone) {
  constexpr Py_ssize_t kMostZones = 64;
  if (PyDict_GET_SIZE(zoneinfo.recent) >= kMostZones) PyDict_Clear(zoneinfo.recent);
  if (PyUnicode_CheckExact(name)) check_status(PyDict_SetItem(zoneinfo.recent, name, zone));
}

// `table.get(code)` of a table that a host may have rebound; nullptr when absent.
Ref table_lookup(PyObject* table, PyObject* code) {
  if (PyDict_CheckExact(table)) {
    PyObject* found = PyDict_GetItemWithError(table, code);
    if (found == nullptr && PyErr_Occurred()) throw_error_set();
    return Ref::borrow(found);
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
Ref timezone_for_code(PyObject* module, PyObject* code) {
  Ref table = get_attr(module, TARVIK_NAME("SITE_TIMEZONES"));
  Ref entry = table_lookup(table.get(), code);
  if (!entry) entry = Ref::steal(PyObject_GetItem(table.get(), TARVIK_NAME("CN")));
  auto [name, fallback] = support::unpack_pair(entry.get());
  const ZoneInfoNames& zoneinfo = zoneinfo_names();
  Ref zone = Ref::steal_or_null(PyObject_CallOneArg(zoneinfo.zone_info, name.get()));
  if (zone) {
    keep_alive(zoneinfo, name.get(), zone.get());
    return zone;
  }
  if (!PyErr_ExceptionMatches(zoneinfo.not_found)) throw_error_set();
  PyErr_Clear();
  return fallback;
}

struct WallClock {
  int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
};

constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void civil_from_days(int64_t days, WallClock& clock) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  clock.day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  clock.month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  clock.year = static_cast<int64_t>(year_of_era) + era * 400 + (clock.month <= 2 ? 1 : 0);
}

// Instants computed here: 1000-01-02 to 9999-12-30 UTC, so that any offset of less than a day
// stays within four-digit years. Everything else goes through datetime itself (its errors too).
constexpr double kFirstNativeSecond = static_cast<double>(days_from_civil(1000, 1, 2) * 86400);
constexpr double kLastNativeSecond = static_cast<double>(days_from_civil(9999, 12, 30) * 86400);
constexpr int64_t kMicrosecondsPerDay = int64_t{86400} * 1000000;

// Round half to even, as datetime rounds a timestamp's fraction to microseconds.
double round_half_even(double value) {
  double rounded = std::round(value);
  if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  return rounded;
}

// A timestamp as datetime reads it: whole seconds and the fraction rounded half to even to
// microseconds; false outside the window computed here (datetime then decides, errors included).
bool split_timestamp(double seconds, int64_t& microseconds) {
  if (!std::isfinite(seconds)) return false;
  double whole = 0.0;
  double fraction = std::modf(seconds, &whole);
  fraction = round_half_even(fraction * 1e6);
  if (fraction >= 1e6) {
    fraction -= 1e6;
    whole += 1.0;
  } else if (fraction < 0) {
    fraction += 1e6;
    whole -= 1.0;
  }
  if (!(whole >= kFirstNativeSecond && whole <= kLastNativeSecond)) return false;
  microseconds = static_cast<int64_t>(whole) * 1000000 + static_cast<int64_t>(fraction);
  return true;
}

struct Fields {
  WallClock clock;
  unsigned second;
  unsigned microsecond;
};

Fields fields_of(int64_t microseconds) {
  Fields fields{};
  int64_t days = microseconds / kMicrosecondsPerDay;
  int64_t rest = microseconds % kMicrosecondsPerDay;
  if (rest < 0) {
    rest += kMicrosecondsPerDay;
    --days;
  }
  civil_from_days(days, fields.clock);
  fields.microsecond = static_cast<unsigned>(rest % 1000000);
  const int64_t total_seconds = rest / 1000000;
  fields.second = static_cast<unsigned>(total_seconds % 60);
  fields.clock.minute = static_cast<unsigned>(total_seconds / 60 % 60);
  fields.clock.hour = static_cast<unsigned>(total_seconds / 3600);
  return fields;
}

// The offset of a fixed-offset `datetime.timezone` in microseconds; false for any other zone.
bool fixed_offset_of(PyObject* tz, int64_t& offset) {
  if (tz == PyDateTime_TimeZone_UTC) {
    offset = 0;
    return true;
  }
  if (Py_TYPE(tz) != Py_TYPE(PyDateTime_TimeZone_UTC)) return false;
  Ref delta = Ref::steal(PyObject_CallMethodOneArg(tz, TARVIK_NAME("utcoffset"), Py_None));
  if (!PyDelta_Check(delta.get())) return false;
  offset =
      (int64_t{PyDateTime_DELTA_GET_DAYS(delta.get())} * 86400 + PyDateTime_DELTA_GET_SECONDS(delta.get())) * 1000000 +
      PyDateTime_DELTA_GET_MICROSECONDS(delta.get());
  return offset > -kMicrosecondsPerDay && offset < kMicrosecondsPerDay;
}

enum class Layout { Date, ShortTime };

const char* strftime_format(Layout layout) { return layout == Layout::Date ? "%Y-%m-%d" : "%m.%d %H:%M"; }

void put2(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

Ref render(const WallClock& clock, Layout layout) {
  char text[16];
  if (layout == Layout::Date) {
    const auto year = static_cast<unsigned>(clock.year);  // four digits here
    text[0] = static_cast<char>('0' + year / 1000 % 10);
    text[1] = static_cast<char>('0' + year / 100 % 10);
    put2(text + 2, year % 100);
    text[4] = '-';
    put2(text + 5, clock.month);
    text[7] = '-';
    put2(text + 8, clock.day);
    return ascii({text, 10});
  }
  put2(text, clock.month);
  text[2] = '.';
  put2(text + 3, clock.day);
  text[5] = ' ';
  put2(text + 6, clock.hour);
  text[8] = ':';
  put2(text + 9, clock.minute);
  return ascii({text, 11});
}

// `datetime.fromtimestamp(seconds, tz).strftime(format)` for the two layouts: a fixed offset is
// added here; another zone converts the UTC moment itself (`tz.fromutc`), as fromtimestamp has it
// do; instants outside the window go through fromtimestamp whole.
Ref format_instant(double seconds, PyObject* tz, Layout layout) {
  PyDateTime_CAPI* api = datetime_api();
  int64_t utc = 0;
  Ref moment;
  if (split_timestamp(seconds, utc)) {
    int64_t offset = 0;
    if (fixed_offset_of(tz, offset)) return render(fields_of(utc + offset).clock, layout);
    const Fields at = fields_of(utc);
    Ref universal = Ref::steal(api->DateTime_FromDateAndTime(
        static_cast<int>(at.clock.year), static_cast<int>(at.clock.month), static_cast<int>(at.clock.day),
        static_cast<int>(at.clock.hour), static_cast<int>(at.clock.minute), static_cast<int>(at.second),
        static_cast<int>(at.microsecond), tz, api->DateTimeType));
    moment = Ref::steal(PyObject_CallMethodOneArg(tz, TARVIK_NAME("fromutc"), universal.get()));
  } else {
    Ref timestamp = Ref::steal(PyFloat_FromDouble(seconds));
    Ref arguments = Ref::steal(PyTuple_Pack(2, timestamp.get(), tz));
    moment = Ref::steal(
        api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), arguments.get(), nullptr));
  }
  if (PyDateTime_CheckExact(moment.get()) && PyDateTime_GET_YEAR(moment.get()) >= 1000) {
    WallClock clock{};
    clock.year = PyDateTime_GET_YEAR(moment.get());
    clock.month = static_cast<unsigned>(PyDateTime_GET_MONTH(moment.get()));
    clock.day = static_cast<unsigned>(PyDateTime_GET_DAY(moment.get()));
    clock.hour = static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(moment.get()));
    clock.minute = static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(moment.get()));
    return render(clock, layout);
  }
  // Years before 1000 (the platform's %Y decides their width) and other kinds of result.
  return Ref::steal(PyObject_CallMethod(moment.get(), "strftime", "s", strftime_format(layout)));
}

// ---------------------------------------------------------------------------------------------
// Entry points

Ref amazon_domain(PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  Ref station_value = dict_get(row, TARVIK_NAME("station"));
  Ref station;
  if (support::is_true(station_value.get())) {
    Ref text = text_form(station_value.get());
    station = upper(text.get());
  }
  Ref market_id = dict_get(row, TARVIK_NAME("marketId"));
  const StorefrontNames& names = storefront_names();
  for (size_t i = 0; i < kStorefrontCount; ++i) {
    if (station && same_station(station.get(), names.station[i])) return Ref::borrow(names.host[i]);
    if (same_market(market_id.get(), kStorefronts[i].market_id, names.id[i])) return Ref::borrow(names.host[i]);
  }
  return Ref::borrow(names.default_host);
}

PyObject* py_amazon_domain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<1> signature{"_amazon_domain", {arg("row", Kind::Dict)}};
    auto [row] = signature.parse(args, nargs, kwnames);
    return amazon_domain(row);
  });
}

PyObject* py_amazon_product_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<2> signature{"_amazon_product_url", {arg("value"), arg("row", Kind::Dict)}};
    auto [value, row] = signature.parse(args, nargs, kwnames);
    return amazon_product_url(value, row);
  });
}

PyObject* py_amazon_seller_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<2> signature{"_amazon_seller_url", {arg("value"), arg("row", Kind::Dict)}};
    auto [value, row] = signature.parse(args, nargs, kwnames);
    return amazon_seller_url(value, row);
  });
}

PyObject* py_seller_nation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<1> signature{"_seller_nation", {arg("value")}};
    auto [value] = signature.parse(args, nargs, kwnames);
    return seller_nation(value);
  });
}

PyObject* py_timezone_for_site(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<1> signature{"_timezone_for_site", {arg("site", Kind::Str)}};
    auto [site] = signature.parse(args, nargs, kwnames);
    Ref code = upper(site);
    return timezone_for_code(module, code.get());
  });
}

PyObject* py_date_millis(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr Signature<1> signature{"_date_millis", {arg("value")}};
    auto [value] = signature.parse(args, nargs, kwnames);
    return date_millis(value);
  });
}

PyObject* py_keyword_reverse_updated_time(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return guarded([&] {
    // `site` is positional-or-keyword: the dispatcher passes it by name, a host may pass it either way.
    static constexpr Signature<2> signature{"_keyword_reverse_updated_time", {arg("value"), arg("site", Kind::Str)}};
    auto [value, site] = signature.parse(args, nargs, kwnames);
    return keyword_reverse_updated_time(module, value, site);
  });
}

}  // namespace

Ref amazon_product_url(PyObject* value, PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  Ref text;
  const bool present = support::is_true(value);
  if (present) {
    text = text_form(value);
    if (PyUnicode_Tailmatch(text.get(), TARVIK_NAME("http"), 0, PY_SSIZE_T_MAX, -1) == 1) {
      return expect_str_result(std::move(text));
    }
  }
  Ref asin = present ? Ref::borrow(value) : dict_get(row, TARVIK_NAME("asin"));
  if (!present && !support::is_true(asin.get())) return Ref::borrow(TARVIK_NAME(""));
  Ref host = amazon_domain(row);
  if (!present) text = text_form(asin.get());
  return concat({TARVIK_NAME("https://"), host.get(), TARVIK_NAME("/dp/"), text.get()});
}

Ref amazon_seller_url(PyObject* value, PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  if (!support::is_true(value)) return Ref::borrow(TARVIK_NAME(""));
  Ref host = amazon_domain(row);
  Ref seller = text_form(value);
  return concat(
      {TARVIK_NAME("https://"), host.get(), TARVIK_NAME("/gp/help/seller/at-a-glance.html?seller="), seller.get()});
}

Ref seller_nation(PyObject* value) {
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME(""));
  Ref text = text_form(value);
  if (PyUnicode_CompareWithASCIIString(text.get(), "HK") == 0) return Ref::borrow(TARVIK_NAME("CN(HK)"));
  return expect_str_result(std::move(text));
}

Ref date_millis(PyObject* value) {
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME(""));
  const double seconds = to_real(value) / 1000.0;
  datetime_api();
  return format_instant(seconds, PyDateTime_TimeZone_UTC, Layout::Date);
}

Ref keyword_reverse_updated_time(PyObject* module, PyObject* value, PyObject* site) {
  require_kind(site, "site", Kind::Str);
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME(""));
  const double seconds = to_real(value) / 1000.0;
  datetime_api();
  Ref china_zone = timezone_for_code(module, TARVIK_NAME("CN"));
  Ref china_time = format_instant(seconds, china_zone.get(), Layout::ShortTime);
  Ref code = upper(site);
  Ref site_zone = timezone_for_code(module, code.get());
  Ref site_time = format_instant(seconds, site_zone.get(), Layout::ShortTime);
  Ref labels = get_attr(module, TARVIK_NAME("SITE_TIME_LABELS"));
  Ref label = table_lookup(labels.get(), code.get());
  Ref label_text = text_form(label ? label.get() : code.get());
  return concat({TARVIK_NAME("中"), china_time.get(), TARVIK_NAME("\n"), label_text.get(), site_time.get()});
}

PyMethodDef marketplace_methods[] = {
    {"_amazon_domain", fastcall(py_amazon_domain), METH_FASTCALL | METH_KEYWORDS,
     "_amazon_domain(row)\n--\n\n返回行所属亚马逊站点的域名（按 station 或 marketId，默认美国站）。"},
    {"_amazon_product_url", fastcall(py_amazon_product_url), METH_FASTCALL | METH_KEYWORDS,
     "_amazon_product_url(value, row)\n--\n\n返回商品详情页链接；已是链接的值原样返回。"},
    {"_amazon_seller_url", fastcall(py_amazon_seller_url), METH_FASTCALL | METH_KEYWORDS,
     "_amazon_seller_url(value, row)\n--\n\n返回卖家店铺页链接。"},
    {"_seller_nation", fastcall(py_seller_nation), METH_FASTCALL | METH_KEYWORDS,
     "_seller_nation(value)\n--\n\n返回卖家所属国家代码，HK 显示为 CN(HK)。"},
    {"_timezone_for_site", fastcall(py_timezone_for_site), METH_FASTCALL | METH_KEYWORDS,
     "_timezone_for_site(site)\n--\n\n返回站点的时区；时区库中没有时使用固定偏移。"},
    {"_date_millis", fastcall(py_date_millis), METH_FASTCALL | METH_KEYWORDS,
     "_date_millis(value)\n--\n\n将毫秒时间戳格式化为 UTC 日期。"},
    {"_keyword_reverse_updated_time", fastcall(py_keyword_reverse_updated_time), METH_FASTCALL | METH_KEYWORDS,
     "_keyword_reverse_updated_time(value, site)\n--\n\n将毫秒时间戳格式化为中国时间与站点时间两行。"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarvik::xlsx
