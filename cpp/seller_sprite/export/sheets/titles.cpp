// _main_sheet_title, _safe_sheet_title, _period_label, _column_width.
#include "seller_sprite/export/sheets/titles.hpp"

#include <vector>

#include "common/args.hpp"
#include "seller_sprite/export/state.hpp"
#include "seller_sprite/export/values/host_rules.hpp"

namespace tarvik::xlsx {

namespace {

// Used in two measures: safe_sheet_title counts code points against it, legal_sheet_name counts
// UTF-16 units.
constexpr Py_ssize_t kSheetTitleLimit = 31;

// The first truthy entry of `params` among `keys`, else `fallback`, in its text form.
Ref first_truthy_text(PyObject* params, std::initializer_list<PyObject*> keys, PyObject* fallback) {
  // The keys are tried in the order given, and a falsy entry is passed over: with {"keyword": "",
  // "q": "mug"} the result is "mug".
  for (PyObject* key : keys) {
    Ref found = dict_get(params, key);
    if (truthy(found.get())) return text_form(found.get());
  }
  return Ref::borrow(fallback);
}

Ref decimal(Py_ssize_t number) {
  Ref integer = Ref::steal(PyLong_FromSsize_t(number));
  return Ref::steal(PyObject_Str(integer.get()));
}

// An error comes back from PyUnicode_Contains as -1, which would read as true here, so it goes
// through check_status before the comparison.
bool contains(PyObject* text, PyObject* needle) { return check_status(PyUnicode_Contains(text, needle)) != 0; }

}  // namespace

Ref period_label(XlsxState& state, PyObject* period) {
  // A falsy period reads as "", which is one of the 30-day codes.
  if (PyUnicode_GET_LENGTH(period) == 0) return Ref::borrow(TARVIK_NAME_IN(state, "Last-30-days"));
  // The match is exact and sensitive to case: "30D" is not one of these codes and goes on to the
  // replacement below.
  for (PyObject* code : {TARVIK_NAME_IN(state, "30d"), TARVIK_NAME_IN(state, "nearly"),
                         TARVIK_NAME_IN(state, "latest30"), TARVIK_NAME_IN(state, "last30")}) {
    if (PyUnicode_Compare(period, code) == 0) return Ref::borrow(TARVIK_NAME_IN(state, "Last-30-days"));
  }
  // The count of -1 replaces all hyphens, so "last-7-days" becomes "last7days".
  return Ref::steal(PyUnicode_Replace(period, TARVIK_NAME_IN(state, "-"), TARVIK_NAME_IN(state, ""), -1));
}

Ref safe_sheet_title(XlsxState& state, PyObject* value) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  const int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  std::vector<Py_UCS4> kept;
  kept.reserve(static_cast<size_t>(length < kSheetTitleLimit ? length : kSheetTitleLimit));
  // The limit counts kept characters, not those read: forbidden ones use up no room, so 40
  // characters with 10 forbidden among them keep 30.
  for (Py_ssize_t i = 0; i < length && static_cast<Py_ssize_t>(kept.size()) < kSheetTitleLimit; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '[':
      case ']':
      case ':':
      case '*':
      case '?':
      case '/':
      case '\\':
        // Goes on with the next character of the loop, past the push below.
        continue;
      default:
        kept.push_back(c);
    }
  }
  if (kept.empty()) return Ref::borrow(TARVIK_NAME_IN(state, "seller-sprite"));
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

// Expects the characters that safe_sheet_title drops to be gone already, since it does not look
// for them. The order matters: leading apostrophes go before the length is measured, trailing ones
// after the cut, because the cut can leave a new apostrophe at the end.
Ref legal_sheet_name(XlsxState& state, PyObject* title) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(title);
  const int kind = PyUnicode_KIND(title);
  const void* data = PyUnicode_DATA(title);
  std::vector<Py_UCS4> kept;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // Control characters, and what XML cannot hold: lone surrogates and U+FFFE, U+FFFF.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff) continue;
    kept.push_back(c);
  }
  // At most 31 UTF-16 units, a character outside the BMP counting two and never cut in half;
  // no apostrophe at either end.
  size_t begin = 0;
  while (begin < kept.size() && kept[begin] == '\'') ++begin;
  size_t end = begin;
  for (Py_ssize_t units = 0; end < kept.size(); ++end) {
    // Sixteen emoji would need 32 units, so the loop stops with 15 of them, 30 units, rather than
    // splitting the last.
    units += kept[end] > 0xffff ? 2 : 1;
    if (units > kSheetTitleLimit) break;
  }
  while (end > begin && kept[end - 1] == '\'') --end;
  if (end == begin) return Ref::borrow(TARVIK_NAME_IN(state, "seller-sprite"));
  Ref name = Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data() + begin, static_cast<Py_ssize_t>(end - begin)));
  // A name Excel keeps for itself.
  Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(name.get(), TARVIK_NAME_IN(state, "lower")));
  if (PyUnicode_CompareWithASCIIString(lowered.get(), "history") == 0) {
    // The comparison ignored case but the name keeps its own: "HISTORY" becomes "HISTORY1", 8
    // characters and well inside the limit.
    return Ref::steal(PyUnicode_FromFormat("%U1", name.get()));
  }
  return name;
}

Ref main_sheet_title(XlsxState& state, PyObject* scenario, PyObject* site, PyObject* period, PyObject* params,
                     Py_ssize_t row_count) {
  auto upper_site = [&] { return Ref::steal(PyObject_CallMethodNoArgs(site, TARVIK_NAME_IN(state, "upper"))); };
  auto is = [&](const char* name) { return PyUnicode_CompareWithASCIIString(scenario, name) == 0; };
  // "{SITE}-{params[key] or params["q"] when truthy, else fallback}{middle}{row count})_".
  auto keyed_title = [&](PyObject* key, PyObject* fallback, PyObject* middle) {
    // For "keyword-miner", site "us", keyword "mug" and 120 rows this gives "US-mug(120)_". A long
    // keyword pushes the count past the 31 characters, and the final cut then drops it.
    Ref upper = upper_site();
    Ref found = first_truthy_text(params, {key, TARVIK_NAME_IN(state, "q")}, fallback);
    Ref count = decimal(row_count);
    return concat(
        {upper.get(), TARVIK_NAME_IN(state, "-"), found.get(), middle, count.get(), TARVIK_NAME_IN(state, ")_")});
  };
  Ref raw;
  if (is("keyword-miner")) {
    raw = keyed_title(TARVIK_NAME_IN(state, "keyword"), TARVIK_NAME_IN(state, "keyword"), TARVIK_NAME_IN(state, "("));
  } else if (is("keyword-reverse")) {
    raw =
        keyed_title(TARVIK_NAME_IN(state, "asin"), TARVIK_NAME_IN(state, "ASIN"), TARVIK_NAME_IN(state, "-Keywords("));
  } else if (is("product-research") || is("competitor-lookup") || is("market-research")) {
    PyObject* prefix = is("product-research")    ? TARVIK_NAME_IN(state, "Product-")
                       : is("competitor-lookup") ? TARVIK_NAME_IN(state, "Competitor-")
                                                 : TARVIK_NAME_IN(state, "Market-research-");
    // With site "us" and period "30d", "market-research" gives "Market-research-US-Last-30-days",
    // exactly 31 characters; a longer site code loses the end of the label.
    Ref upper = upper_site();
    Ref label = period_label(state, period);
    raw = concat({prefix, upper.get(), TARVIK_NAME_IN(state, "-"), label.get()});
  } else {
    raw = Ref::borrow(scenario);
  }
  // Every branch passes through here, because parameters, site and period may bring brackets,
  // slashes or too much text.
  return safe_sheet_title(state, raw.get());
}

long column_width(XlsxState& state, PyObject* title) {
  require_kind(title, "title", Kind::Str);
  struct Group {
    std::initializer_list<PyObject*> texts;
    long width;
  };
  // The first group with a match decides, so the order counts: "前十ASIN" also contains "ASIN" and
  // must be tested before the last group to get 38 and not 18.
  const Group groups[] = {
      {{TARVIK_NAME_IN(state, "标题"), TARVIK_NAME_IN(state, "详细参数"), TARVIK_NAME_IN(state, "卖家信息")}, 48},
      {{TARVIK_NAME_IN(state, "链接"), TARVIK_NAME_IN(state, "主图"), TARVIK_NAME_IN(state, "前十ASIN")}, 38},
      {{TARVIK_NAME_IN(state, "类目路径"), TARVIK_NAME_IN(state, "尺寸")}, 32},
      {{TARVIK_NAME_IN(state, "ASIN"), TARVIK_NAME_IN(state, "SKU"), TARVIK_NAME_IN(state, "品牌")}, 18},
  };
  for (const Group& group : groups) {
    for (PyObject* text : group.texts) {
      if (contains(title, text)) return group.width;
    }
  }
  // Titles without a known text grow by two per character between the bounds: 3 characters give
  // 10, raised to 12; 6 give 16; 8 give 20.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(title);
  if (length >= 9) return 22;  // 2 * 9 + 4 already reaches the cap
  const long width = 2 * static_cast<long>(length) + 4;
  return width < 12 ? 12 : width;
}

}  // namespace tarvik::xlsx
