// Cell values of the native writer: a value is bound as the openpyxl writer binds it (the same
// kinds accepted, the same errors for the others and for control characters), then written as
// cell XML; texts go to the workbook's shared-string table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"

namespace tarvik::xlsx::native {

// Cell styles of the workbook's stylesheet, in its cellXfs order.
enum Style : unsigned char {
  kPlain = 0,
  kHeader = 1,    // bold, solid fill EAF2F8
  kWhole = 2,     // "#,##0"
  kFraction = 3,  // "#,##0.00"
  kBold = 4,      // bold only (the word sheet's header)
  kDateTime = 5,  // "yyyy-mm-dd h:mm:ss"
  kDate = 6,      // "yyyy-mm-dd"
  kTime = 7,      // "h:mm:ss"
  kDuration = 8,  // "[hh]:mm:ss"
};

// Texts kept once each, in order of first use, as <si> items. Only the items of the last few
// MiB are remembered: past that, the memory is given back and a text seen before gets a new item,
// so a workbook of any size is written in bounded memory (repeated items are valid, and rare).
class SharedStrings {
 public:
  // The index of the item `item` (its whole <si>...</si> text), added when new.
  uint32_t add(std::string_view item);
  // Bytes of items added since the last `take_new`.
  size_t pending() const { return arena_.size() - taken_; }
  // Appends the items added since the last call to `out`, then forgets the items remembered once
  // they pass the budget.
  void take_new(std::string& out);

 private:
  static constexpr size_t kRemembered = 4u << 20;

  void grow();

  std::string arena_;
  std::vector<uint32_t> offsets_;  // item base_ + i is arena_[offsets_[i], offsets_[i + 1])
  struct Slot {
    uint32_t index = 0;  // local item index + 1, 0 for a free slot
    uint32_t hash = 0;
  };
  std::vector<Slot> slots_;
  uint32_t base_ = 0;  // items forgotten before the remembered ones
  size_t taken_ = 0;
};

// A value bound to a cell.
struct Bound {
  enum Kind : unsigned char { Nothing, EmptyText, Number, Bool, Text, InlineText, Error } kind = Nothing;
  bool integer = false;  // `whole` holds the number exactly
  bool finite = true;    // a number written with a value
  long long whole = 0;
  double number = 0;
  uint32_t text = 0;             // shared string index
  const char* error = nullptr;   // error code text
  unsigned char style = kPlain;  // a style the kind itself brings (dates)
  std::string inline_text;       // the <is> element of an InlineText
};

// Binding and writing for one export.
class CellWriter {
 public:
  explicit CellWriter(SharedStrings& strings) : strings_(strings) {}

  // Binds `value` as the writer does when a cell is given a value: a kind it cannot store is
  // ValueError("Cannot convert ... to Excel"), control characters are IllegalCharacterError.
  // Failures the writer only meets while saving are kept (see `raise_deferred`).
  Bound bind(PyObject* value);

  // "#,##0" for a whole real number, "#,##0.00" for another real number, kPlain otherwise
  // (OverflowError for an int too large for a double).
  static unsigned char number_style(PyObject* value);

  // Appends the <c> element of a bound value with cell reference `ref`; `style` 0 is none. False
  // when nothing was written (an empty unstyled cell is left out).
  static bool write(std::string& out, std::string_view ref, const Bound& bound, unsigned char style);

  // Raises the first failure kept for saving time, if any.
  void raise_deferred();
  // Keeps the pending exception as a save-time failure unless one is kept already.
  void defer_pending();
  bool has_deferred() const { return static_cast<bool>(deferred_); }

  // Checks a text written outside cells (the sheet title) as the saving writer does, and
  // appends it escaped for an attribute value.
  void attribute_text(std::string& out, PyObject* text);

 private:
  Bound bind_text(PyObject* text);
  Bound bind_other(PyObject* value);

  SharedStrings& strings_;
  std::string scratch_;
  Ref deferred_;
};

}  // namespace tarvik::xlsx::native
