// Marketplace links (the row's storefront, product and seller pages) and seller country codes.
#include "seller_sprite/export/values/marketplace.hpp"

#include "common/args.hpp"
#include "seller_sprite/export/state.hpp"
#include "seller_sprite/export/values/host_rules.hpp"

namespace tarvik::xlsx {
namespace {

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

// The station words, ids and hosts as Python objects, made once per module object: a tuple of
// (station, id, host) triples in table order, then the default host.
PyObject* storefront_objects(XlsxState& state) {
  return TARVIK_CACHED_IN(state, [&] {
    Ref objects = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(3 * kStorefrontCount + 1)));
    for (size_t i = 0; i < kStorefrontCount; ++i) {
      const auto at = static_cast<Py_ssize_t>(3 * i);
      PyTuple_SET_ITEM(objects.get(), at, check(PyUnicode_InternFromString(kStorefronts[i].station)));
      PyTuple_SET_ITEM(objects.get(), at + 1, check(PyLong_FromLong(kStorefronts[i].market_id)));
      PyTuple_SET_ITEM(objects.get(), at + 2, check(PyUnicode_InternFromString(kStorefronts[i].host)));
    }
    PyTuple_SET_ITEM(objects.get(), static_cast<Py_ssize_t>(3 * kStorefrontCount),
                     check(PyUnicode_InternFromString("www.amazon.com")));
    return objects;
  });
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

}  // namespace

Ref amazon_domain(XlsxState& state, PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  Ref station_value = dict_get(row, TARVIK_NAME_IN(state, "station"));
  Ref station;
  if (support::is_true(station_value.get())) {
    Ref text = text_form(station_value.get());
    station = upper(state, text.get());
  }
  Ref market_id = dict_get(row, TARVIK_NAME_IN(state, "marketId"));
  // Held for the walk: the comparisons below may run a row value's own __eq__.
  Ref names = Ref::borrow(storefront_objects(state));
  for (size_t i = 0; i < kStorefrontCount; ++i) {
    const auto at = static_cast<Py_ssize_t>(3 * i);
    PyObject* host = PyTuple_GET_ITEM(names.get(), at + 2);
    if (station && same_station(station.get(), PyTuple_GET_ITEM(names.get(), at))) return Ref::borrow(host);
    if (same_market(market_id.get(), kStorefronts[i].market_id, PyTuple_GET_ITEM(names.get(), at + 1))) {
      return Ref::borrow(host);
    }
  }
  return Ref::borrow(PyTuple_GET_ITEM(names.get(), static_cast<Py_ssize_t>(3 * kStorefrontCount)));
}

namespace {

// `text.startswith("http")` of a text form (a str subclass's own method is honoured).
bool starts_with_http(XlsxState& state, PyObject* text) {
  if (PyUnicode_CheckExact(text)) {
    return check_status(
               static_cast<int>(PyUnicode_Tailmatch(text, TARVIK_NAME_IN(state, "http"), 0, PY_SSIZE_T_MAX, -1))) == 1;
  }
  Ref starts = call_method(text, TARVIK_NAME_IN(state, "startswith"), TARVIK_NAME_IN(state, "http"));
  return truthy(starts.get());
}

}  // namespace

Ref amazon_product_url(XlsxState& state, PyObject* value, PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  Ref text;
  const bool present = support::is_true(value);
  if (present) {
    text = text_form(value);
    if (starts_with_http(state, text.get())) return text;
  }
  Ref asin = present ? Ref::borrow(value) : dict_get(row, TARVIK_NAME_IN(state, "asin"));
  if (!present && !support::is_true(asin.get())) return Ref::borrow(TARVIK_NAME_IN(state, ""));
  Ref host = amazon_domain(state, row);
  if (!present) text = text_form(asin.get());
  return concat({TARVIK_NAME_IN(state, "https://"), host.get(), TARVIK_NAME_IN(state, "/dp/"), text.get()});
}

Ref amazon_seller_url(XlsxState& state, PyObject* value, PyObject* row) {
  require_kind(row, "row", Kind::Dict);
  if (!support::is_true(value)) return Ref::borrow(TARVIK_NAME_IN(state, ""));
  Ref host = amazon_domain(state, row);
  Ref seller = text_form(value);
  return concat({TARVIK_NAME_IN(state, "https://"), host.get(),
                 TARVIK_NAME_IN(state, "/gp/help/seller/at-a-glance.html?seller="), seller.get()});
}

Ref seller_nation(XlsxState& state, PyObject* value) {
  if (is_blank(value)) return Ref::borrow(TARVIK_NAME_IN(state, ""));
  Ref text = text_form(value);
  // A str subclass (what a __str__ may return) is compared and returned as the host would.
  const bool hong_kong =
      PyUnicode_CheckExact(text.get())
          ? PyUnicode_CompareWithASCIIString(text.get(), "HK") == 0
          : check_status(PyObject_RichCompareBool(text.get(), TARVIK_NAME_IN(state, "HK"), Py_EQ)) != 0;
  if (hong_kong) return Ref::borrow(TARVIK_NAME_IN(state, "CN(HK)"));
  return text;
}

}  // namespace tarvik::xlsx
