// Column values and the dispatcher over the 25 named transforms.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"
#include "seller_sprite/export/values/cell_values.hpp"

namespace tarvik::xlsx {

// The transform names, in their order of testing; `None` is "no transform" (none or "") and
// `Unknown` a name outside the table (the value passes unchanged).
enum class Transform : unsigned char {
  None,
  EmptyIfNegative,
  JsonObjectLines,
  AmazonProductUrl,
  AmazonSellerUrl,
  BadgeFlag,
  AmazonChoiceKeyword,
  BooleanY,
  DepartmentsJoin,
  Percentage,
  PercentSuffix,
  DateMillis,
  KeywordReverseUpdatedTime,
  RankPosition,
  RankPage,
  Divide10,
  SellerNation,
  Currency,  // "currency" and "yen"
  BidRange,
  AsinList,
  ListJoin,
  BadgeLabels,
  TrafficSourceLabels,
  TrafficKeywordTypeLabels,
  ConversionKeywordTypeLabels,
  Unknown,
};

// One dict lookup; `name` must be a str or None (else the type error naming 'transform').
Transform resolve_transform(XlsxState& state, PyObject* name);

// `module` gives currency_label and the label tables, looked up as attributes at each use.
Ref apply_transform(XlsxState& state, PyObject* module, Transform transform, PyObject* value, PyObject* row,
                    PyObject* site);

// What one column's attributes resolve to, kept across rows: the last transform object read and
// its resolution (a column whose `transform` yields the same object again is not resolved again),
// the split source and fallback paths, and the field the last value was read from.
class ColumnCache {
 public:
  FieldPath source;
  FieldPath fallback;
  Ref read_field;  // the source, or the fallback when the source was blank; empty without a source

  Transform resolve(XlsxState& state, PyObject* name) {
    if (name != last_.get()) {
      const Transform resolved = resolve_transform(state, name);
      last_ = Ref::borrow(name);
      resolved_ = resolved;
    }
    return resolved_;
  }

 private:
  Ref last_;
  Transform resolved_ = Transform::None;
};

// The column's value for `row` (exactly a dict): source, fallback when the source is blank,
// then the transform.
Ref column_value(XlsxState& state, PyObject* module, PyObject* row, PyObject* column, PyObject* site,
                 ColumnCache& cache);

// Adds the note `row N, field "key"` to the pending error, saying where a cell's value failed;
// the error's type and arguments stay as they are. An error that is not an Exception
// (KeyboardInterrupt) and a MemoryError get no note; a note that cannot be added is dropped.
void note_cell_error(XlsxState& state, Py_ssize_t row, PyObject* field) noexcept;

// Runs `store`, which computes and stores the cell of `cache`'s column in row `row` (counted from
// 1 over the rows given); a Python error it raises leaves with the note of that cell.
template <class Store>
void store_with_note(XlsxState& state, Py_ssize_t row, const ColumnCache& cache, Store&& store) {
  try {
    store();
  } catch (const PyErrorSet&) {
    Ref field = cache.read_field;
    if (field) note_cell_error(state, row, field.get());
    throw;
  }
}

// The list and label transforms, each also a module function of its own.
Ref json_object_lines(XlsxState& state, PyObject* value);
Ref departments_join(XlsxState& state, PyObject* value);
Ref asin_list(XlsxState& state, PyObject* value);
Ref list_join(XlsxState& state, PyObject* value);
Ref enum_list_join(XlsxState& state, PyObject* value, PyObject* labels);
Ref percentage(XlsxState& state, PyObject* value);
Ref rank_page(XlsxState& state, PyObject* value);
Ref rank_position(XlsxState& state, PyObject* value);
// `module` gives currency_label, looked up as a module attribute at each use.
Ref bid_range(XlsxState& state, PyObject* module, PyObject* row, PyObject* site);

}  // namespace tarvik::xlsx
