// _column_value and _apply_transform: the transforms done here (flags, suffixes, amounts, the
// negative filter, tenths) and the calls into the link, time, list and label formatters.
#include "seller_sprite/export/values/transforms.hpp"

#include "common/args.hpp"
#include "seller_sprite/export/module_functions.hpp"
#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/formatters.hpp"
#include "seller_sprite/export/values/marketplace.hpp"
#include "seller_sprite/export/values/values.hpp"

namespace tarvik::xlsx {

namespace {

// name -> Transform, built once per module object from interned names.
Ref build_transform_table() {
  struct Entry {
    const char* name;
    Transform transform;
  };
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
    Ref code = Ref::steal(PyLong_FromLong(static_cast<long>(entry.transform)));
    check_status(PyDict_SetItem(built.get(), name.get(), code.get()));
  }
  return built;
}

PyObject* transform_table(XlsxState& state) { return TARVIK_CACHED_IN(state, build_transform_table); }

Ref empty_text(XlsxState& state) { return Ref::borrow(TARVIK_NAME_IN(state, "")); }

Ref labels(XlsxState& state, PyObject* module, PyObject* table_name, PyObject* value) {
  Ref table = get_attr(module, table_name);
  return enum_list_join(state, value, table.get());
}

}  // namespace

Transform resolve_transform(XlsxState& state, PyObject* name) {
  if (name == Py_None) return Transform::None;
  require_kind(name, "transform", Kind::Str);
  if (PyUnicode_GET_LENGTH(name) == 0) return Transform::None;
  PyObject* found = nullptr;
  if (check_status(PyDict_GetItemRef(transform_table(state), name, &found)) == 0) return Transform::Unknown;
  Ref code = Ref::steal(found);
  return static_cast<Transform>(PyLong_AsLong(code.get()));
}

Ref apply_transform(XlsxState& state, PyObject* module, Transform transform, PyObject* value, PyObject* row,
                    PyObject* site) {
  switch (transform) {
    case Transform::None:
    case Transform::Unknown:
      return Ref::borrow(value);
    case Transform::EmptyIfNegative:
      if (is_number(value) && to_real(value) < 0) return empty_text(state);
      return Ref::borrow(value);
    case Transform::JsonObjectLines:
      return json_object_lines(state, value);
    case Transform::AmazonProductUrl:
      return amazon_product_url(state, value, row);
    case Transform::AmazonSellerUrl:
      return amazon_seller_url(state, value, row);
    case Transform::BadgeFlag:
      return is_blank(value) ? empty_text(state) : Ref::borrow(TARVIK_NAME_IN(state, "Y"));
    case Transform::AmazonChoiceKeyword:
      return is_blank(value) ? empty_text(state) : Ref::borrow(TARVIK_NAME_IN(state, "Amazon's Choice"));
    case Transform::BooleanY:
      return truthy(value) ? Ref::borrow(TARVIK_NAME_IN(state, "Y")) : empty_text(state);
    case Transform::DepartmentsJoin:
      return departments_join(state, value);
    case Transform::Percentage:
      return percentage(state, value);
    case Transform::PercentSuffix: {
      if (is_blank(value)) return empty_text(state);
      Ref text = text_form(value);
      return concat({text.get(), TARVIK_NAME_IN(state, "%")});
    }
    case Transform::DateMillis:
      return date_millis(state, value);
    case Transform::KeywordReverseUpdatedTime:
      return keyword_reverse_updated_time(state, module, value, site);
    case Transform::RankPosition:
      return rank_position(state, value);
    case Transform::RankPage:
      return rank_page(state, value);
    case Transform::Divide10:
      if (is_blank(value)) return empty_text(state);
      return Ref::steal(PyFloat_FromDouble(to_real(value) / 10.0));
    case Transform::SellerNation:
      return seller_nation(state, value);
    case Transform::Currency: {
      if (is_blank(value)) return empty_text(state);
      Ref label = currency_text(state, module, site);
      Ref amount = fixed2(to_real(value));
      return concat({label.get(), amount.get()});
    }
    case Transform::BidRange:
      return bid_range(state, module, row, site);
    case Transform::AsinList:
      return asin_list(state, value);
    case Transform::ListJoin:
      return list_join(state, value);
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

Ref column_value(XlsxState& state, PyObject* module, PyObject* row, PyObject* column, PyObject* site,
                 ColumnCache& cache) {
  Ref source = get_attr(column, TARVIK_NAME_IN(state, "source"));
  if (source.get() == Py_None) return empty_text(state);
  Ref value = get_value(row, source.get(), &cache.source);
  if (is_blank(value.get())) {
    Ref fallback = get_attr(column, TARVIK_NAME_IN(state, "fallback"));
    if (truthy(fallback.get())) value = get_value(row, fallback.get(), &cache.fallback);
  }
  Ref name = get_attr(column, TARVIK_NAME_IN(state, "transform"));
  return apply_transform(state, module, cache.resolve(state, name.get()), value.get(), row, site);
}

namespace {

PyObject* py_column_value(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    static const Signature<3> signature{"_column_value",
                                        {arg("row", Kind::Dict), arg("column"), kwarg("site", Kind::Str)}};
    const auto [row, column, site] = signature.parse(args, nargs, kwnames);
    ColumnCache cache;
    return column_value(state, module, row, column, site, cache);
  });
}

PyObject* py_apply_transform(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    static const Signature<4> signature{
        "_apply_transform",
        {arg("value"), arg("transform", Kind::Str).or_none(), arg("row", Kind::Dict), kwarg("site", Kind::Str)}};
    const auto [value, transform, row, site] = signature.parse(args, nargs, kwnames);
    return apply_transform(state, module, resolve_transform(state, transform), value, row, site);
  });
}

}  // namespace

PyMethodDef transform_methods[] = {
    {"_column_value", as_cfunction(py_column_value), kFastcallKeywords,
     "_column_value(row, column, *, site)\n--\n\n按列定义取出一行的值：来源字段、备用字段，再经过列的转换。"},
    {"_apply_transform", as_cfunction(py_apply_transform), kFastcallKeywords,
     "_apply_transform(value, transform, row, *, site)\n--\n\n按名称对值执行转换；未知名称原样返回。"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarvik::xlsx
