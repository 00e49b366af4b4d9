// The six lookup tables: site time zones and one-character site labels, and the Chinese labels
// of the research service's badge, traffic source and keyword type codes (each code in its
// upper-case and camel-case form).
#include "seller_sprite/export/values/tables.hpp"

#include <initializer_list>
#include <utility>

#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {
namespace {

using Entry = std::pair<const char*, const char*>;

// PyUnicode_FromString decodes UTF-8 up to the first zero byte, so the Chinese labels below must
// reach it as UTF-8 literals.
Ref text(const char* value) { return Ref::steal(PyUnicode_FromString(value)); }

// An insertion-ordered dict of string keys and string labels.
Ref label_table(std::initializer_list<Entry> entries) {
  Ref table = Ref::steal(PyDict_New());
  for (const auto& [key, label] : entries) {
    Ref value = text(label);
    // PyDict_SetItemString takes its own reference, so `value` can drop its share at the end of
    // each pass. A key listed twice would keep its first position but take the later label.
    check_status(PyDict_SetItemString(table.get(), key, value.get()));
  }
  return table;
}

// A fixed offset east of UTC, without daylight-saving rules.
Ref fixed_offset(XlsxState& state, int minutes) {
  PyDateTime_CAPI& api = datetime_api(state);
  // The offset is passed as seconds with normalisation on, which the western zones need: -420
  // minutes is -25200 seconds, stored as -1 day plus 61200 seconds. India's 330 minutes become
  // 19800 seconds.
  Ref delta = Ref::steal(api.Delta_FromDelta(0, minutes * 60, 0, 1, api.DeltaType));
  // With no name given, the zone names itself after its offset, such as UTC+05:30.
  return Ref::steal(api.TimeZone_FromTimeZone(delta.get(), nullptr));
}

// One row of SITE_TIMEZONES. The site becomes the key; the zone name and the fallback zone become
// the pair that timezone_for_code unpacks in that order.
struct ZoneEntry {
  const char* site;
  const char* zone_name;
  int fallback_minutes;  // ignored for the UTC entry
  bool utc;
};

Ref site_timezones(XlsxState& state) {
  // The CN row has to stay: timezone_for_code takes it for any site code that is not in the table,
  // and a KeyError would come out of that lookup without it.
  static constexpr ZoneEntry entries[] = {
      {"CN", "Asia/Shanghai", 8 * 60, false},
      // The Pacific fallbacks carry daylight time, the European ones standard time.
      {"US", "America/Los_Angeles", -7 * 60, false},
      {"JP", "Asia/Tokyo", 9 * 60, false},
      {"DE", "Europe/Berlin", 60, false},
      {"UK", "Europe/London", 0, true},
      {"FR", "Europe/Paris", 60, false},
      {"IT", "Europe/Rome", 60, false},
      {"ES", "Europe/Madrid", 60, false},
      {"CA", "America/Los_Angeles", -7 * 60, false},
      {"IN", "Asia/Kolkata", 5 * 60 + 30, false},
      {"MX", "America/Mexico_City", -6 * 60, false},
  };
  Ref table = Ref::steal(PyDict_New());
  for (const ZoneEntry& entry : entries) {
    // The UTC entry holds datetime's own UTC singleton, which fixed_offset_of in times.cpp
    // recognises by identity and answers with offset 0, without calling utcoffset.
    Ref fallback =
        entry.utc ? Ref::borrow(datetime_api(state).TimeZone_UTC) : fixed_offset(state, entry.fallback_minutes);
    Ref name = text(entry.zone_name);
    // PyTuple_Pack adds its own references, so both Refs still release theirs normally.
    Ref pair = Ref::steal(PyTuple_Pack(2, name.get(), fallback.get()));
    check_status(PyDict_SetItemString(table.get(), entry.site, pair.get()));
  }
  return table;
}

// PyModule_AddObjectRef does not steal the reference; the module holds one of its own and the
// caller's temporary table gives up the other.
void add_table(PyObject* module, const char* name, const Ref& table) {
  check_status(PyModule_AddObjectRef(module, name, table.get()));
}

}  // namespace

// Other code fetches these tables from the module by attribute name at each use, so a name changed
// here must change in times.cpp and transforms.cpp too. The dicts stay mutable, and an edited or
// rebound table takes effect on the next lookup.
void add_tables(XlsxState& state, PyObject* module) {
  // Looked up with the upper-cased site code, so upper-case keys are enough. A site without a
  // label here is shown by its code.
  add_table(module, "SITE_TIME_LABELS",
            label_table({{"US", "美"},
                         {"JP", "日"},
                         {"DE", "德"},
                         {"UK", "英"},
                         {"FR", "法"},
                         {"IT", "意"},
                         {"ES", "西"},
                         {"CA", "加"},
                         {"IN", "印"},
                         {"MX", "墨"}}));
  add_table(module, "SITE_TIMEZONES", site_timezones(state));
  // Codes in this and the following label tables are matched exactly, without case folding, so
  // each spelling needs its own row. A code with no row is shown as it came.
  add_table(module, "BADGE_LABELS",
            label_table({{"NATURAL_SEARCHING", "自然搜索词"},
                         {"naturalSearching", "自然搜索词"},
                         {"AMAZON_CHOICE", "AC推荐词"},
                         // The service also sends this misspelt code.
                         {"AMAZON_CHOICH", "AC推荐词"},
                         {"amazonChoice", "AC推荐词"},
                         {"EDITORIAL_RECOMMENDATIONS", "ER推荐词"},
                         {"editorialRecommendations", "ER推荐词"},
                         {"FOUR_STAR", "4星推荐词"},
                         {"fourStar", "4星推荐词"},
                         {"HIGHLY_RATED", "HR推荐词"},
                         {"highlyRated", "HR推荐词"},
                         {"SPONSOR_BRAND", "品牌广告词"},
                         {"sponsorBrand", "品牌广告词"},
                         {"SPONSOR_VIDEO", "视频广告词"},
                         {"sponsorVideo", "视频广告词"},
                         {"ADS", "SP广告词"},
                         {"ads", "SP广告词"}}));
  add_table(module, "TRAFFIC_SOURCE_LABELS",
            label_table({{"SEARCH", "自然搜索"},
                         {"search", "自然搜索"},
                         {"OFFICIAL", "亚马逊推荐"},
                         {"official", "亚马逊推荐"},
                         {"AD", "PPC广告"},
                         {"ad", "PPC广告"}}));
  add_table(module, "TRAFFIC_KEYWORD_TYPE_LABELS",
            label_table({{"PRIMARY", "主要流量词"},
                         {"primary", "主要流量词"},
                         {"PRECISE", "精准流量词"},
                         {"precise", "精准流量词"},
                         // Long-tail precise words share the label of lost conversion words.
                         {"PRECISE_LONG_TAIL", "转化流失词"},
                         {"preciseLongTail", "转化流失词"}}));
  // Labels of a list are joined with a slash by enum_list_join: EXCELLENT and lost together give
  // 转化优质词/转化流失词.
  add_table(module, "CONVERSION_KEYWORD_TYPE_LABELS",
            label_table({{"EXCELLENT", "转化优质词"},
                         {"excellent", "转化优质词"},
                         {"STABLE", "转化平稳词"},
                         {"stable", "转化平稳词"},
                         {"LOST", "转化流失词"},
                         {"lost", "转化流失词"},
                         {"INVALID", "无效曝光词"},
                         {"invalid", "无效曝光词"}}));
}

}  // namespace tarvik::xlsx
