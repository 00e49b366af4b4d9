// The 25 named transforms: the dispatcher, the ones done in place (flags, suffixes, amounts, the
// negative filter, tenths), and the list and label ones (a JSON object as "key:value" lines,
// joined category, ASIN and mixed lists, code lists translated through a label table,
// percentages, search-result ranks, bid ranges). Links and times have their own files.
#include "seller_sprite/export/values/transforms.hpp"

#include <array>
#include <string_view>

#include "common/args.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/host_rules.hpp"
#include "seller_sprite/export/values/marketplace.hpp"
#include "seller_sprite/export/values/times.hpp"

namespace tarvik::xlsx {

using support::is_true;
using support::Parts;

namespace {

// name -> Transform, built once per module object from interned names.
Ref build_transform_table() {
  struct Entry {
    const char* name;
    Transform transform;
  };
  // Both "currency" and "yen" map to Transform::Currency, so the name does not choose the currency
  // sign; currency_text gets the site and decides the label.
  static constexpr Entry entries[] = {
      {"emptyIfNegative", Transform::EmptyIfNegative},
      {"jsonObjectLines", Transform::JsonObjectLines},
      {"amazonProductUrl", Transform::AmazonProductUrl},
      {"amazonSellerUrl", Transform::AmazonSellerUrl},
      {"badgeFlag", Transform::BadgeFlag},
      {"amazonChoiceKeyword", Transform::AmazonChoiceKeyword},
      {"booleanY", Transform::BooleanY},
      {"departmentsJoin", Transform::DepartmentsJoin},
      {"percentage", Transform::Percentage},
      {"percentSuffix", Transform::PercentSuffix},
      {"dateMillis", Transform::DateMillis},
      {"keywordReverseUpdatedTime", Transform::KeywordReverseUpdatedTime},
      {"rankPosition", Transform::RankPosition},
      {"rankPage", Transform::RankPage},
      {"divide10", Transform::Divide10},
      {"sellerNation", Transform::SellerNation},
      {"currency", Transform::Currency},
      {"yen", Transform::Currency},
      {"bidRange", Transform::BidRange},
      {"asinList", Transform::AsinList},
      {"listJoin", Transform::ListJoin},
      {"badgeLabels", Transform::BadgeLabels},
      {"trafficSourceLabels", Transform::TrafficSourceLabels},
      {"trafficKeywordTypeLabels", Transform::TrafficKeywordTypeLabels},
      {"conversionKeywordTypeLabels", Transform::ConversionKeywordTypeLabels},
  };
  Ref built = Ref::steal(PyDict_New());
  for (const Entry& entry : entries) {
    Ref name = Ref::steal(PyUnicode_InternFromString(entry.name));
    // The enum value is stored as a Python int, which resolve_transform casts back to Transform.
    Ref code = Ref::steal(PyLong_FromLong(static_cast<long>(entry.transform)));
    check_status(PyDict_SetItem(built.get(), name.get(), code.get()));
  }
  return built;
}

PyObject* transform_table(XlsxState& state) { return TARVIK_CACHED_IN(state, build_transform_table); }

Ref empty_text(XlsxState& state) { return Ref::borrow(TARVIK_NAME_IN(state, "")); }

// ---------------------------------------------------------------------------------------------
// Reading JSON text exactly as json.loads does

// The scanner of a default json.JSONDecoder (the one json.loads uses), one per module object.
PyObject* json_scanner(XlsxState& state) {
  // Only the scan_once callable is cached. It carries the decoder's settings itself, so the
  // decoder and module references can be dropped here.
  return TARVIK_CACHED_IN(state, [&] {
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref decoder_type = get_attr(json.get(), TARVIK_NAME_IN(state, "JSONDecoder"));
    Ref decoder = Ref::steal(PyObject_CallNoArgs(decoder_type.get()));
    return get_attr(decoder.get(), TARVIK_NAME_IN(state, "scan_once"));
  });
}

// The white space json.loads skips around a document.
Py_ssize_t skip_json_space(PyObject* text, Py_ssize_t index) {
  // Only these four characters count as JSON white space; a no-break space, for example, ends the
  // skip. The result equals the text's length when nothing but white space is left, which
  // decode_json relies on for its end test.
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  while (index < length) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, index);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++index;
  }
  return index;
}

// json.loads(text); an empty Ref when the text is not one JSON document (json.loads would raise
// ValueError: a syntax error, data after the document, a leading byte-order mark, an integer
// beyond the host's digit limit). Other errors (deep nesting) propagate.
Ref decode_json(XlsxState& state, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  // The scanner is called directly, without the checks json.loads makes first, so the byte-order
  // mark has to be refused here.
  if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return {};
  PyObject* scan_once = json_scanner(state);
  Ref start = Ref::steal(PyLong_FromSsize_t(skip_json_space(text, 0)));
  PyObject* arguments[] = {text, start.get()};
  Ref scanned = Ref::steal_or_null(PyObject_Vectorcall(scan_once, arguments, 2, nullptr));
  if (!scanned) {
    // The scanner raises StopIteration when no value starts at the index, as with an empty text,
    // and JSONDecodeError, a ValueError, for broken syntax. RecursionError is neither, so it goes
    // on to the caller.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return {};
    }
    throw_error_set();
  }
  if (!PyTuple_Check(scanned.get()) || PyTuple_GET_SIZE(scanned.get()) != 2) {
    raise(PyExc_TypeError, "the JSON scanner returned something other than (value, end)");
  }
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned.get(), 1));
  // -1 is also a possible converted number, so only a pending exception marks a failed conversion.
  if (end == -1 && PyErr_Occurred()) throw_error_set();
  // The scanner stops right after the first value, so the rest must be white space. For {"a":1} x
  // the value ends at 7, the skip reaches 8 and the length is 9, so the text is not taken as JSON.
  if (end < 0 || skip_json_space(text, end) != length) return {};
  // The value gets its own reference here, since the tuple that holds it is released on return.
  return Ref::borrow(PyTuple_GET_ITEM(scanned.get(), 0));
}

// "key:value" lines of a dictionary's entries, in its order, joined by line feeds.
Ref object_lines(XlsxState& state, PyObject* mapping, bool decoded) {
  // Pieces are gathered flat and joined once with an empty separator. The line feed goes in before
  // every entry but the first, so {"a":"x","b":"y"} gives a:x and b:y on two lines with no
  // trailing break, and an empty dict gives an empty text.
  Ref pieces = Ref::steal(PyList_New(0));
  auto add_line = [&](PyObject* key, PyObject* value) {
    if (PyList_GET_SIZE(pieces.get()) > 0) check_status(PyList_Append(pieces.get(), TARVIK_NAME_IN(state, "\n")));
    Ref key_text = text_form(key);
    check_status(PyList_Append(pieces.get(), key_text.get()));
    check_status(PyList_Append(pieces.get(), TARVIK_NAME_IN(state, ":")));
    Ref value_text = text_form(value);
    check_status(PyList_Append(pieces.get(), value_text.get()));
  };
  if (decoded) {
    // A dictionary just read from JSON: only plain values, nothing else can reach it.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &position, &key, &value)) {
      // PyDict_Next lends its references, so both objects are held while add_line works on them.
      Ref held_key = Ref::borrow(key);
      Ref held_value = Ref::borrow(value);
      add_line(held_key.get(), held_value.get());
    }
  } else {
    // A caller's dict may be a subclass with its own items(), so that method is called rather than
    // the storage being walked directly.
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, TARVIK_NAME_IN(state, "items")));
    for_each_item(items.get(), [&](PyObject* item) {
      auto [key, value] = support::unpack_pair(item);
      add_line(key.get(), value.get());
    });
  }
  return Ref::steal(PyUnicode_Join(TARVIK_NAME_IN(state, ""), pieces.get()));
}

// Text forms of the truthy `key` of each dictionary item of a list, joined by `separator`. An item
// is kept by the truthiness of its field, so a field whose text is empty gives an empty part.
Ref join_item_field(XlsxState& state, PyObject* value, PyObject* key, PyObject* separator) {
  // Anything but a list gives an empty text, a lone dictionary or string included.
  if (!PyList_Check(value)) return empty_text(state);
  Parts parts;
  for_each_item(value, [&](PyObject* item) {
    // Items that are not dictionaries are passed over without an error, so a plain list of strings
    // yields nothing.
    if (!PyDict_Check(item)) return;
    Ref field = mapping_get(item, key);
    if (is_true(field.get())) parts.keep(text_form(field.get()));
  });
  return parts.join(separator);
}

PyObject* no_rank_text(XlsxState& state) { return TARVIK_NAME_IN(state, "前3页无排名"); }

Ref labels(XlsxState& state, PyObject* module, PyObject* table_name, PyObject* value) {
  // The table is fetched on each call, so a rebound module attribute is honoured. enum_list_join
  // then insists that it is a dict.
  Ref table = get_attr(module, table_name);
  return enum_list_join(state, value, table.get());
}

}  // namespace

// None and the empty string both mean no transform. A name missing from the table gives Unknown
// rather than an error, and apply_transform then hands the value through unchanged; a name that is
// not a string is rejected by require_kind.
Transform resolve_transform(XlsxState& state, PyObject* name) {
  if (name == Py_None) return Transform::None;
  require_kind(name, "transform", Kind::Str);
  if (PyUnicode_GET_LENGTH(name) == 0) return Transform::None;
  PyObject* found = nullptr;
  // PyDict_GetItemRef returns 0 for a missing key and otherwise hands over a new reference, which
  // `code` takes on below.
  if (check_status(PyDict_GetItemRef(transform_table(state), name, &found)) == 0) return Transform::Unknown;
  Ref code = Ref::steal(found);
  return static_cast<Transform>(PyLong_AsLong(code.get()));
}

namespace {

// The transforms computed from the value alone, by their place in Transform (empty for the others).
using ValueTransform = Ref (*)(XlsxState&, PyObject*);
// Indexed by the enum's number and sized by Unknown, so Unknown must stay the last enumerator: one
// placed after it would index past the end. Slots not set here stay null and send apply_transform
// to its switch.
constexpr auto kValueTransforms = [] {
  std::array<ValueTransform, static_cast<size_t>(Transform::Unknown) + 1> table{};
  auto set = [&table](Transform transform, ValueTransform apply) { table[static_cast<size_t>(transform)] = apply; };
  set(Transform::JsonObjectLines, json_object_lines);
  set(Transform::DepartmentsJoin, departments_join);
  set(Transform::Percentage, percentage);
  set(Transform::DateMillis, date_millis);
  set(Transform::RankPosition, rank_position);
  set(Transform::RankPage, rank_page);
  set(Transform::SellerNation, seller_nation);
  set(Transform::AsinList, asin_list);
  set(Transform::ListJoin, list_join);
  return table;
}();

}  // namespace

// Runs one transform on a cell's value. Functions needing only the value come from
// kValueTransforms; the switch serves those that also need the row, the site or the module's
// tables, and the short ones written in place. Results are not always text: some cases return the
// value itself or a float.
Ref apply_transform(XlsxState& state, PyObject* module, Transform transform, PyObject* value, PyObject* row,
                    PyObject* site) {
  if (const ValueTransform apply = kValueTransforms[static_cast<size_t>(transform)]) return apply(state, value);
  switch (transform) {
    case Transform::None:
    case Transform::Unknown:
    default:  // the value-only transforms, applied above
      return Ref::borrow(value);
    case Transform::EmptyIfNegative:
      // The number test comes first, so to_real is not tried on other kinds of value. Zero stays,
      // and so does NaN, which does not compare below zero.
      if (is_number(value) && to_real(value) < 0) return empty_text(state);
      return Ref::borrow(value);
    case Transform::AmazonProductUrl:
      return amazon_product_url(state, value, row);
    case Transform::AmazonSellerUrl:
      return amazon_seller_url(state, value, row);
    case Transform::BadgeFlag:
      // Any value that is not blank sets the flag, whatever it says; BooleanY below goes by
      // truthiness instead.
      return is_blank(value) ? empty_text(state) : Ref::borrow(TARVIK_NAME_IN(state, "Y"));
    case Transform::AmazonChoiceKeyword:
      return is_blank(value) ? empty_text(state) : Ref::borrow(TARVIK_NAME_IN(state, "Amazon's Choice"));
    case Transform::BooleanY:
      return truthy(value) ? Ref::borrow(TARVIK_NAME_IN(state, "Y")) : empty_text(state);
    // Adds the sign without scaling, for values that are percentages already: the text 12.5
    // becomes 12.5%. Transform::Percentage is the one that multiplies by 100.
    case Transform::PercentSuffix: {
      if (is_blank(value)) return empty_text(state);
      Ref text = text_form(value);
      return concat({text.get(), TARVIK_NAME_IN(state, "%")});
    }
    case Transform::KeywordReverseUpdatedTime:
      return keyword_reverse_updated_time(state, module, value, site);
    case Transform::Divide10:
      if (is_blank(value)) return empty_text(state);
      // The cell stays a number, not text: 45 becomes 4.5.
      return Ref::steal(PyFloat_FromDouble(to_real(value) / 10.0));
    case Transform::Currency: {
      if (is_blank(value)) return empty_text(state);
      Ref label = currency_text(state, module, site);
      Ref amount = fixed2(to_real(value));
      return concat({label.get(), amount.get()});
    }
    case Transform::BidRange:
      // The column's own value is ignored, since both bids are read from the row.
      return bid_range(state, module, row, site);
    case Transform::BadgeLabels:
      return labels(state, module, TARVIK_NAME_IN(state, "BADGE_LABELS"), value);
    case Transform::TrafficSourceLabels:
      return labels(state, module, TARVIK_NAME_IN(state, "TRAFFIC_SOURCE_LABELS"), value);
    case Transform::TrafficKeywordTypeLabels:
      return labels(state, module, TARVIK_NAME_IN(state, "TRAFFIC_KEYWORD_TYPE_LABELS"), value);
    case Transform::ConversionKeywordTypeLabels:
      return labels(state, module, TARVIK_NAME_IN(state, "CONVERSION_KEYWORD_TYPE_LABELS"), value);
  }
  return Ref::borrow(value);
}

// Works out one cell: read the source field, try the fallback field if that is blank, then apply
// the transform. The cache carries the per-column lookups along and records in read_field which
// field the value came from.
Ref column_value(XlsxState& state, PyObject* module, PyObject* row, PyObject* column, PyObject* site,
                 ColumnCache& cache) {
  // Cleared first so that a column without a source does not keep the field recorded for an
  // earlier cell.
  cache.read_field = Ref();
  Ref source = get_attr(column, TARVIK_NAME_IN(state, "source"));
  // A column without a source is empty whatever its transform, so even bidRange, which ignores the
  // value, needs some source set.
  if (source.get() == Py_None) return empty_text(state);
  cache.read_field = source;
  Ref value = get_value(row, source.get(), &cache.source);
  if (is_blank(value.get())) {
    Ref fallback = get_attr(column, TARVIK_NAME_IN(state, "fallback"));
    if (truthy(fallback.get())) {
      // Recorded before the read, so an error raised inside get_value already finds the fallback
      // field named here.
      cache.read_field = fallback;
      value = get_value(row, fallback.get(), &cache.fallback);
    }
  }
  Ref name = get_attr(column, TARVIK_NAME_IN(state, "transform"));
  // The transform runs on blank values too; rankPosition depends on that to show its no-rank text.
  return apply_transform(state, module, cache.resolve(state, name.get()), value.get(), row, site);
}

// Adds the row and field to the pending exception as a note, leaving its type and message alone.
// The exception is taken out first because Python calls should not be made while one is pending.
// `field` must be a real object, as %S calls str() on it. Row 3 and field price give: row 3, field
// "price".
void note_cell_error(XlsxState& state, Py_ssize_t row, PyObject* field) noexcept {
  Ref error = take_pending_exception();
  // MemoryError is left without a note, as are exceptions outside Exception, such as
  // KeyboardInterrupt.
  if (error && PyErr_GivenExceptionMatches(error.get(), PyExc_Exception) &&
      !PyErr_GivenExceptionMatches(error.get(), PyExc_MemoryError)) {
    try {
      Ref note = Ref::steal(PyUnicode_FromFormat("row %zd, field \"%S\"", row, field));
      Ref added = Ref::steal(PyObject_CallMethodOneArg(error.get(), TARVIK_NAME_IN(state, "add_note"), note.get()));
    } catch (...) {
      // A failure while making the note is dropped, so that the original error is the one restored
      // below.
      PyErr_Clear();
    }
  }
  // PyErr_SetRaisedException steals the reference, hence the release.
  PyErr_SetRaisedException(error.release());
}

// ---------------------------------------------------------------------------------------------
// The list and label transforms

Ref json_object_lines(XlsxState& state, PyObject* value) {
  if (is_blank(value)) return empty_text(state);
  if (PyUnicode_Check(value)) {
    Ref decoded = decode_json(state, value);
    // Text that is not JSON is shown as it came.
    if (!decoded) return Ref::borrow(value);
    // JSON other than an object comes back decoded, so the cell may change kind: the text 12
    // becomes the integer 12.
    if (!PyDict_Check(decoded.get())) return decoded;
    return object_lines(state, decoded.get(), true);
  }
  if (!PyDict_Check(value)) return Ref::borrow(value);
  return object_lines(state, value, false);
}

Ref departments_join(XlsxState& state, PyObject* value) {
  return join_item_field(state, value, TARVIK_NAME_IN(state, "label"), TARVIK_NAME_IN(state, "&"));
}

Ref asin_list(XlsxState& state, PyObject* value) {
  return join_item_field(state, value, TARVIK_NAME_IN(state, "asin"), TARVIK_NAME_IN(state, ","));
}

Ref list_join(XlsxState& state, PyObject* value) {
  // Unlike join_item_field, a value that is not a list is still shown, through its text form.
  if (!PyList_Check(value)) {
    if (is_blank(value)) return empty_text(state);
    return text_form(value);
  }
  Parts parts;
  for_each_item(value, [&](PyObject* item) {
    if (PyUnicode_Check(item)) {
      parts.add(item);
    } else if (PyDict_Check(item)) {
      // The first truthy field in this order names the item, so
      // {"label":"","name":"Home","code":"H"} gives Home.
      for (PyObject* key : {TARVIK_NAME_IN(state, "label"), TARVIK_NAME_IN(state, "name"),
                            TARVIK_NAME_IN(state, "code"), TARVIK_NAME_IN(state, "value")}) {
        Ref field = mapping_get(item, key);
        if (is_true(field.get())) {
          parts.add(text_form(field.get()));
          // Leaves the lambda only, so the walk goes on with the next item.
          return;
        }
      }
      // None of the four fields had a usable value, so the whole item is written as JSON rather
      // than lost.
      parts.add(json_text(state, item));
    } else if (item != Py_None) {
      parts.add(text_form(item));
    }
  });
  return parts.join(TARVIK_NAME_IN(state, "/"));
}

Ref enum_list_join(XlsxState& state, PyObject* value, PyObject* labels) {
  // Checked before the blank test, so a wrong table is reported even when the value is empty.
  // PyDict_GetItemRef below also requires a dict.
  require_kind(labels, "labels", Kind::Dict);
  if (is_blank(value)) return empty_text(state);
  Parts parts;
  auto add_label = [&](PyObject* item) {
    // Lookup goes by text form, because the tables' keys are strings.
    Ref key = text_form(item);
    PyObject* label = nullptr;
    if (check_status(PyDict_GetItemRef(labels, key.get(), &label)) == 0) {
      parts.add(key);
    } else {
      parts.add(Ref::steal(label));
    }
  };
  if (PyList_Check(value)) {
    for_each_item(value, add_label);
  } else {
    // A single code is treated like a list of one.
    add_label(value);
  }
  return parts.join(TARVIK_NAME_IN(state, "/"));
}

Ref percentage(XlsxState& state, PyObject* value) {
  if (is_blank(value)) return empty_text(state);
  // The value is a fraction: 0.256 is passed on as 25.6.
  return fixed2(to_real(value) * 100.0, "%");
}

// Page 2, index 5 and page size 48 give 第2页,5/48. The page is required; if either of the other two
// is blank, only 第2页 is shown, so half a position never appears.
Ref rank_page(XlsxState& state, PyObject* value) {
  if (!PyDict_Check(value)) return empty_text(state);
  Ref page = mapping_get(value, TARVIK_NAME_IN(state, "page"));
  Ref index = mapping_get(value, TARVIK_NAME_IN(state, "index"));
  Ref page_size = mapping_get(value, TARVIK_NAME_IN(state, "pageSize"));
  if (is_blank(page.get())) return empty_text(state);
  Ref page_text = text_form(page.get());
  if (is_blank(index.get()) || is_blank(page_size.get())) {
    return concat({TARVIK_NAME_IN(state, "第"), page_text.get(), TARVIK_NAME_IN(state, "页")});
  }
  Ref index_text = text_form(index.get());
  Ref size_text = text_form(page_size.get());
  return concat({TARVIK_NAME_IN(state, "第"), page_text.get(), TARVIK_NAME_IN(state, "页,"), index_text.get(),
                 TARVIK_NAME_IN(state, "/"), size_text.get()});
}

// Accepts either a dictionary with a position or the bare position. The result keeps its kind, so
// a numeric rank stays a number; a blank one becomes the no-rank text.
Ref rank_position(XlsxState& state, PyObject* value) {
  if (PyDict_Check(value)) {
    Ref position = mapping_get(value, TARVIK_NAME_IN(state, "position"));
    if (is_blank(position.get())) return Ref::borrow(no_rank_text(state));
    return position;
  }
  if (is_blank(value)) return Ref::borrow(no_rank_text(state));
  return Ref::borrow(value);
}

Ref bid_range(XlsxState& state, PyObject* module, PyObject* row, PyObject* site) {
  require_kind(row, "row", Kind::Dict);
  require_kind(site, "site", Kind::Str);
  Ref low = dict_get(row, TARVIK_NAME_IN(state, "bidMin"));
  Ref high = dict_get(row, TARVIK_NAME_IN(state, "bidMax"));
  // One missing bid is enough for the dash, so a half-open range is not shown.
  if (is_blank(low.get()) || is_blank(high.get())) return Ref::borrow(TARVIK_NAME_IN(state, "-"));
  Ref label = currency_text(state, module, site);
  Ref low_text = fixed2(to_real(low.get()));
  Ref high_text = fixed2(to_real(high.get()));
  // The currency label is repeated before each amount: label, low bid, dash, label, high bid.
  return concat({label.get(), low_text.get(), TARVIK_NAME_IN(state, "-"), label.get(), high_text.get()});
}

}  // namespace tarvik::xlsx
