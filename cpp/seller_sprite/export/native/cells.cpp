// Binding values to cells, texts escaped into shared-string items, and the <c> elements.
#include "seller_sprite/export/native/cells.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "seller_sprite/export/values/cell_values.hpp"
#include "seller_sprite/export/values/host_rules.hpp"

namespace tarvik::xlsx::native {

namespace {

constexpr long long kExact = 1LL << 53;

const char* const kErrorCodes[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

const char* kXmlIncompatible =
    "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters";

// Control characters other than tab, line feed and carriage return.
inline bool is_control(Py_UCS4 c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// What a scan of a text found.
struct Scan {
  bool control = false;       // refused when the cell is given the text
  bool surrogate = false;     // refused by the encoder while saving
  bool noncharacter = false;  // U+FFFE, U+FFFF: refused while saving
};

// The entities of the ASCII characters escaped in element content, and in attribute values,
// where quotes, tabs and line feeds are escaped as well (a reader would normalise them).
struct Entities {
  std::array<std::string_view, 128> content{};
  std::array<std::string_view, 128> attribute{};
};
constexpr Entities kEntities = [] {
  Entities entities;
  for (auto* table : {&entities.content, &entities.attribute}) {
    (*table)['&'] = "&amp;";
    (*table)['<'] = "&lt;";
    (*table)['>'] = "&gt;";
    (*table)['\r'] = "&#13;";
  }
  entities.attribute['"'] = "&quot;";
  entities.attribute['\t'] = "&#9;";
  entities.attribute['\n'] = "&#10;";
  return entities;
}();

// Printable ASCII that needs no escaping: no entity in element content, and not the quote that
// attribute values escape.
constexpr auto kPlainAscii = [] {
  std::array<bool, 128> table{};
  for (unsigned c = 0x20; c < 0x80; ++c) table[c] = kEntities.content[c].empty() && c != '"';
  return table;
}();

inline bool plain(Py_UCS4 c) { return c < 0x80 && kPlainAscii[c]; }

// Writes the UTF-8 form of `c` (not a surrogate) at `to`; returns the end.
inline char* put_utf8(char* to, Py_UCS4 c) {
  if (c < 0x800) {
    *to++ = static_cast<char>(0xc0 | (c >> 6));
  } else {
    if (c < 0x10000) {
      *to++ = static_cast<char>(0xe0 | (c >> 12));
    } else {
      *to++ = static_cast<char>(0xf0 | (c >> 18));
      *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    }
    *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  }
  *to++ = static_cast<char>(0x80 | (c & 0x3f));
  return to;
}

// Whether the eight one-byte characters at `data` are all plain (see `plain`): none at 0x80 or
// above, none below 0x20, and none of & < > ".
inline bool all_plain(const Py_UCS1* data) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t word;
  std::memcpy(&word, data, 8);
  // With no byte at 0x80 or above: some byte is zero exactly when (x - ones) & ~x has a high bit.
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  if ((word & kHighs) != 0) return false;
  // A byte below 0x20 always sets its high bit here (a borrow may flag a 0x20 above it too,
  // which only sends those eight characters one by one).
  if (((word - 0x20 * kOnes) & kHighs) != 0) return false;
  return !has_zero(word ^ ('&' * kOnes)) && !has_zero(word ^ ('<' * kOnes)) && !has_zero(word ^ ('>' * kOnes)) &&
         !has_zero(word ^ ('"' * kOnes));
}

template <size_t N>
inline char* put_text(char* to, const char (&text)[N]) {
  std::memcpy(to, text, N - 1);
  return to + N - 1;
}

// Appends `text` as UTF-8, escaped for element content (`attribute`: for an attribute value).
// Room for the longest form of every character (six bytes, "&quot;") is made first, so the
// characters are written without a bound check each.
template <class Char>
Scan escape(std::string& out, const Char* data, Py_ssize_t length, bool attribute) {
  Scan scan;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(length) * 6);
  char* const base = out.data();
  char* to = base + start;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if constexpr (sizeof(Char) == 1) {
      // Eight plain characters at a time.
      while (length - i >= 8 && all_plain(data + i)) {
        std::memcpy(to, data + i, 8);
        to += 8;
        i += 8;
      }
      if (i == length) break;
    }
    const Py_UCS4 c = data[i];
    if (plain(c)) {
      *to++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x80) {
      const std::string_view entity = (attribute ? kEntities.attribute : kEntities.content)[c];
      if (!entity.empty()) {
        std::memcpy(to, entity.data(), entity.size());
        to += entity.size();
        continue;
      }
      if (is_control(c)) scan.control = true;
      *to++ = static_cast<char>(c);
      continue;
    }
    if constexpr (sizeof(Char) > 1) {
      if (c >= 0xd800 && c <= 0xdfff) {
        scan.surrogate = true;
        continue;
      }
      if (c == 0xfffe || c == 0xffff) scan.noncharacter = true;
    }
    to = put_utf8(to, c);
  }
  out.resize(static_cast<size_t>(to - base));
  return scan;
}

Scan escape_text(std::string& out, PyObject* text, bool attribute) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return escape(out, PyUnicode_1BYTE_DATA(text), length, attribute);
    case PyUnicode_2BYTE_KIND:
      return escape(out, PyUnicode_2BYTE_DATA(text), length, attribute);
    default:
      return escape(out, PyUnicode_4BYTE_DATA(text), length, attribute);
  }
}

// The writer's exception for control characters; ValueError when the writer is not installed.
[[noreturn]] void raise_illegal_characters(PyObject* text) {
  Ref message = Ref::steal(PyUnicode_FromFormat("%U cannot be used in worksheets.", text));
  Ref type;
  if (PyObject* exceptions = PyImport_ImportModule("openpyxl.utils.exceptions")) {
    type = Ref::steal_or_null(PyObject_GetAttrString(exceptions, "IllegalCharacterError"));
    Py_DECREF(exceptions);
  }
  if (!type) {
    PyErr_Clear();
    type = Ref::borrow(PyExc_ValueError);
  }
  PyErr_SetObject(type.get(), message.get());
  throw_error_set();
}

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether the text holds "_xHHHH_", which readers may decode as the character HHHH.
bool has_hex_run(std::string_view text) {
  for (size_t at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    if (at + 6 < text.size() && is_hex(text[at + 2]) && is_hex(text[at + 3]) && is_hex(text[at + 4]) &&
        is_hex(text[at + 5]) && text[at + 6] == '_') {
      return true;
    }
  }
  return false;
}

// The <is> element of an inline text (already escaped for XML) whose "_xHHHH_" runs are split
// across plain text runs, cut after each underscore followed by an "x": every reader joins the
// runs, none finds anything to decode.
std::string split_inline_text(std::string_view text) {
  std::string element = "<is>";
  size_t start = 0;
  for (size_t at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    element += "<r><t xml:space=\"preserve\">";
    element.append(text.substr(start, at + 1 - start));
    element += "</t></r>";
    start = at + 1;
  }
  element += "<r><t xml:space=\"preserve\">";
  element.append(text.substr(start));
  element += "</t></r></is>";
  return element;
}

bool is_instance_of(PyObject* value, const char* module_name, const char* type_name) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
  return check_status(PyObject_IsInstance(value, type.get())) != 0;
}

// numpy's integer, floating and bool scalars, which the writer takes as numbers. Without numpy
// loaded no value can be one, so numpy is never imported here.
bool is_numpy_number(PyObject* value) {
  for (const char* name : {"integer", "floating", "bool_"}) {
    if (is_instance_if_loaded(value, "numpy", name)) return true;
  }
  return false;
}

Ref number_attribute(PyObject* value, const char* name) { return Ref::steal(PyObject_GetAttrString(value, name)); }

Ref times(PyObject* number, long factor) {
  Ref multiplier = Ref::steal(PyLong_FromLong(factor));
  return Ref::steal(PyNumber_Multiply(number, multiplier.get()));
}

Ref plus(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }

double as_double(PyObject* number) {
  const double real = PyFloat_AsDouble(number);
  if (real == -1.0 && PyErr_Occurred()) throw_error_set();
  return real;
}

// The fraction of a day of a time's (or datetime's) clock reading, computed in the host's numbers
// as the openpyxl writer computes it: (hour * 3600 + minute * 60 + second + microsecond / 10**6)
// / 86400. An attribute of any size gives the same value or the same error.
double day_fraction(PyObject* value) {
  Ref hour = number_attribute(value, "hour");
  Ref whole = times(hour.get(), 3600);
  Ref minute = number_attribute(value, "minute");
  whole = plus(whole.get(), times(minute.get(), 60).get());
  Ref second = number_attribute(value, "second");
  whole = plus(whole.get(), second.get());
  Ref microsecond = number_attribute(value, "microsecond");
  Ref million = Ref::steal(PyLong_FromLong(1000000));
  Ref fraction = Ref::steal(PyNumber_TrueDivide(microsecond.get(), million.get()));
  Ref seconds = plus(whole.get(), fraction.get());
  Ref day = Ref::steal(PyLong_FromLong(86400));
  Ref result = Ref::steal(PyNumber_TrueDivide(seconds.get(), day.get()));
  return as_double(result.get());
}

// value.total_seconds() / 86400, as the openpyxl writer computes a duration.
double duration_days(PyObject* value) {
  Ref seconds = Ref::steal(PyObject_CallMethod(value, "total_seconds", nullptr));
  Ref day = Ref::steal(PyLong_FromLong(86400));
  Ref result = Ref::steal(PyNumber_TrueDivide(seconds.get(), day.get()));
  return as_double(result.get());
}

// Whether the value's own type (not a __class__ it claims) derives from one of the four kinds
// the writer has date formats for.
bool is_real_time_type(PyObject* value) {
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  for (const char* name : {"datetime", "date", "time", "timedelta"}) {
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(type.get()))) return true;
  }
  return false;
}

// The serial day of a date or datetime, computed as the openpyxl writer computes it: a year that
// is NaN gives no value (false); a date becomes a datetime at midnight; the days since
// 1899-12-30, one fewer up to 1900-02-28, plus the fraction of the day.
bool date_days(PyObject* value, double& days_out) {
  Ref year = number_attribute(value, "year");
  if (std::isnan(as_double(year.get()))) return false;
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  Ref datetime_type = Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
  Ref moment = Ref::borrow(value);
  Ref date_method = Ref::steal_or_null(PyObject_GetAttrString(value, "date"));
  if (!date_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    Ref time_type = Ref::steal(PyObject_GetAttrString(module.get(), "time"));
    Ref midnight = Ref::steal(PyObject_CallNoArgs(time_type.get()));
    moment = Ref::steal(PyObject_CallMethod(datetime_type.get(), "combine", "OO", value, midnight.get()));
  }
  Ref epoch = Ref::steal(PyObject_CallFunction(datetime_type.get(), "iii", 1899, 12, 30));
  Ref difference = Ref::steal(PyNumber_Subtract(moment.get(), epoch.get()));
  Ref days = Ref::steal(PyObject_GetAttrString(difference.get(), "days"));
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref sixty = Ref::steal(PyLong_FromLong(60));
  if (check_status(PyObject_RichCompareBool(zero.get(), days.get(), Py_LT)) != 0 &&
      check_status(PyObject_RichCompareBool(days.get(), sixty.get(), Py_LE)) != 0) {
    Ref one = Ref::steal(PyLong_FromLong(1));
    days = Ref::steal(PyNumber_Subtract(days.get(), one.get()));
  }
  Ref part = Ref::steal(PyFloat_FromDouble(day_fraction(moment.get())));
  Ref total = plus(days.get(), part.get());
  days_out = as_double(total.get());
  return true;
}

}  // namespace

uint32_t SharedStrings::add(std::string_view item) {
  if (slots_.empty() || (offsets_.size() + 1) * 4 >= slots_.size() * 3) grow();
  const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(item));
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot entry = slots_[slot];
    if (entry.index == 0) {
      const auto index = static_cast<uint32_t>(offsets_.size());
      offsets_.push_back(static_cast<uint32_t>(arena_.size()));
      // Room for what is remembered at once, so the text is not copied as it grows (untouched
      // room costs no memory).
      if (arena_.capacity() < kRemembered) arena_.reserve(kRemembered + (1u << 20));
      arena_.append(item);
      slots_[slot] = Slot{index + 1, hash};
      return base_ + index;
    }
    if (entry.hash != hash) continue;
    const uint32_t index = entry.index - 1;
    const uint32_t begin = offsets_[index];
    const uint32_t end = index + 1 < offsets_.size() ? offsets_[index + 1] : static_cast<uint32_t>(arena_.size());
    if (std::string_view(arena_.data() + begin, end - begin) == item) return base_ + index;
  }
}

void SharedStrings::take_new(std::string& out) {
  const bool forget = arena_.size() >= kRemembered;
  if (forget && taken_ == 0 && out.empty()) {
    out.swap(arena_);  // every item is new and none is kept: handed on without a copy
  } else {
    out.append(arena_, taken_, std::string::npos);
  }
  taken_ = arena_.size();
  if (!forget) return;
  base_ += static_cast<uint32_t>(offsets_.size());
  std::string().swap(arena_);
  std::vector<uint32_t>().swap(offsets_);
  std::vector<Slot>().swap(slots_);
  taken_ = 0;
}

void SharedStrings::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot entry : old) {
    if (entry.index == 0) continue;
    size_t slot = entry.hash & mask;
    while (slots_[slot].index != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

Bound CellWriter::bind(PyObject* value) {
  Bound bound;
  if (value == Py_None) return bound;
  if (PyUnicode_CheckExact(value)) return bind_text(value);
  if (PyLong_CheckExact(value)) {
    bound.kind = Bound::Number;
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0 && whole > -kExact && whole < kExact) {
      bound.integer = true;
      bound.whole = whole;
      return bound;
    }
    PyErr_Clear();
    bound.number = PyLong_AsDouble(value);
    if (bound.number == -1.0 && PyErr_Occurred()) {
      // An int beyond the doubles is refused only when the writer formats it.
      defer_pending();
      bound.finite = false;
    }
    return bound;
  }
  if (PyFloat_CheckExact(value)) {
    bound.kind = Bound::Number;
    bound.number = PyFloat_AS_DOUBLE(value);
    bound.finite = std::isfinite(bound.number);
    return bound;
  }
  if (PyBool_Check(value)) {
    bound.kind = Bound::Bool;
    bound.integer = true;
    bound.whole = value == Py_True ? 1 : 0;
    return bound;
  }
  return bind_other(value);
}

Bound CellWriter::bind_other(PyObject* value) {
  Bound bound;
  if (PyUnicode_Check(value)) {
    Ref text = Ref::steal(PyObject_Str(value));
    return bind_text(text.get());
  }
  if (PyBytes_Check(value)) {
    Ref text = Ref::steal(PyUnicode_FromEncodedObject(value, "utf-8", "strict"));
    return bind_text(text.get());
  }
  if (PyLong_Check(value) || PyFloat_Check(value) || is_instance_of(value, "decimal", "Decimal") ||
      is_numpy_number(value)) {
    // The writer formats these as "%.16g" % value: the double a float subclass holds, anything
    // else through its __float__; nan and infinities leave the value out. A failure comes while
    // saving.
    bound.kind = Bound::Number;
    bound.number = PyFloat_AsDouble(value);
    if (bound.number == -1.0 && PyErr_Occurred()) {
      defer_pending();
      bound.finite = false;
      return bound;
    }
    bound.finite = std::isfinite(bound.number);
    return bound;
  }
  // Dates and times: a serial day number with a date format; the writer refuses a time zone
  // only while saving.
  const bool is_datetime = is_instance_of(value, "datetime", "datetime");
  const bool is_date = !is_datetime && is_instance_of(value, "datetime", "date");
  const bool is_time = !is_datetime && !is_date && is_instance_of(value, "datetime", "time");
  const bool is_duration = !is_datetime && !is_date && !is_time && is_instance_of(value, "datetime", "timedelta");
  if (is_datetime || is_date || is_time || is_duration) {
    // An object that only claims one of these kinds has no date format: refused at once.
    if (!is_real_time_type(value)) raise(PyExc_ValueError, "Could not get time format for None");
    bound.kind = Bound::Number;
    if (is_datetime || is_time) {
      Ref zone = Ref::steal(PyObject_GetAttrString(value, "tzinfo"));
      if (zone.get() != Py_None && !has_deferred()) {
        deferred_ = Ref::steal(PyObject_CallFunction(
            PyExc_TypeError, "s",
            "Excel does not support timezones in datetimes. The tzinfo in the datetime/time object must be set to "
            "None."));
      }
    }
    bound.style = is_duration ? kDuration : is_time ? kTime : is_datetime ? kDateTime : kDate;
    // The writer converts these only while saving: a failure is kept for then.
    try {
      if (is_duration) {
        bound.number = duration_days(value);
      } else if (is_time) {
        bound.number = day_fraction(value);
      } else if (!date_days(value, bound.number)) {
        bound.number = Py_NAN;  // a year that is NaN: no value
      }
      bound.finite = std::isfinite(bound.number);
    } catch (const PyErrorSet&) {
      defer_pending();
      bound.finite = false;
    }
    return bound;
  }
  raise_format(PyExc_ValueError, "Cannot convert %R to Excel", value);
}

Bound CellWriter::bind_text(PyObject* text) {
  Bound bound;
  Ref cut;
  const Py_ssize_t keep = cell_text_length(text);
  if (keep < PyUnicode_GET_LENGTH(text)) {
    cut = Ref::steal(PyUnicode_Substring(text, 0, keep));
    text = cut.get();
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length == 0) {
    bound.kind = Bound::EmptyText;
    return bound;
  }
  scratch_.assign("<si><t>");
  const bool preserve =
      Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, 0)) || Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, length - 1));
  if (preserve) scratch_.assign("<si><t xml:space=\"preserve\">");
  const size_t start = scratch_.size();
  const Scan scan = escape_text(scratch_, text, false);
  if (scan.control) raise_illegal_characters(text);
  if (scan.surrogate) {
    if (!has_deferred()) {
      PyObject* encoded = PyUnicode_AsUTF8String(text);
      Py_XDECREF(encoded);
      if (encoded == nullptr) defer_pending();
    }
    return bound;
  }
  if (scan.noncharacter) {
    if (!has_deferred()) deferred_ = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", kXmlIncompatible));
    return bound;
  }
  if (PyUnicode_READ_CHAR(text, 0) == '#') {
    const std::string_view written(scratch_.data() + start, scratch_.size() - start);
    for (const char* code : kErrorCodes) {
      if (written == code) {
        bound.kind = Bound::Error;
        bound.error = code;
        return bound;
      }
    }
  }
  // Texts readers would not return as written: one holding "_xHHHH_" (decoded by some readers,
  // and the "_x005F_" escape of the underscore is decoded by only some of them), or "x005F_",
  // which the openpyxl reader drops from shared strings. They go inline, split into runs.
  const std::string_view escaped(scratch_.data() + start, scratch_.size() - start);
  if (escaped.find("x005F_") != std::string_view::npos || has_hex_run(escaped)) {
    bound.kind = Bound::InlineText;
    bound.inline_text = split_inline_text(escaped);
    return bound;
  }
  scratch_ += "</t></si>";
  bound.kind = Bound::Text;
  bound.text = strings_.add(scratch_);
  return bound;
}

unsigned char CellWriter::number_style(PyObject* value) {
  if (PyBool_Check(value) || (!PyFloat_Check(value) && !PyLong_Check(value))) return kPlain;
  // float(value): a subclass's own __float__ decides, as in the openpyxl engine.
  const double real = to_real(value);
  return std::isfinite(real) && std::trunc(real) == real ? kWhole : kFraction;
}

namespace {

// A cell reference is at most 21 characters: 14 letters for any column number a size_t holds,
// and 7 digits for the last row of a sheet.
constexpr size_t kLongestRef = 32;

}  // namespace

bool CellWriter::write(std::string& out, std::string_view ref, const Bound& bound, unsigned char style) {
  if (style == kPlain) style = bound.style;
  if (bound.kind == Bound::Nothing && style == kPlain) return false;
  // The element is assembled in one buffer and appended at once; only an inline text or an
  // error code is appended after it.
  char element[96 + kLongestRef];
  char* at = element;
  const size_t ref_length = std::min(ref.size(), kLongestRef);
  at = put_text(at, "<c r=\"");
  std::memcpy(at, ref.data(), ref_length);
  at += ref_length;
  *at++ = '"';
  if (style != kPlain) {
    at = put_text(at, " s=\"");
    *at++ = static_cast<char>('0' + style);
    *at++ = '"';
  }
  const char* tail = nullptr;  // appended after the buffer, then closed with "</c>"
  switch (bound.kind) {
    case Bound::Nothing:
      at = put_text(at, "/>");
      break;
    case Bound::EmptyText:
      at = put_text(at, " t=\"inlineStr\"/>");
      break;
    case Bound::Number:
      if (!bound.finite) {
        at = put_text(at, "/>");
        break;
      }
      at = put_text(at, "><v>");
      at = bound.integer ? std::to_chars(at, at + 40, bound.whole).ptr
                         : std::to_chars(at, at + 40, bound.number, std::chars_format::general, 16).ptr;
      at = put_text(at, "</v></c>");
      break;
    case Bound::Bool:
      at = bound.whole != 0 ? put_text(at, " t=\"b\"><v>1</v></c>") : put_text(at, " t=\"b\"><v>0</v></c>");
      break;
    case Bound::Text:
      at = put_text(at, " t=\"s\"><v>");
      at = std::to_chars(at, at + 16, bound.text).ptr;
      at = put_text(at, "</v></c>");
      break;
    case Bound::InlineText:
      at = put_text(at, " t=\"inlineStr\">");
      tail = bound.inline_text.c_str();
      break;
    case Bound::Error:
      at = put_text(at, " t=\"e\"><v>");
      tail = bound.error;
      break;
  }
  out.append(element, static_cast<size_t>(at - element));
  if (tail != nullptr) {
    out += tail;
    out += bound.kind == Bound::Error ? "</v></c>" : "</c>";
  }
  return true;
}

void CellWriter::defer_pending() {
  Ref error = take_pending_exception();
  if (!deferred_) deferred_ = error;
}

void CellWriter::raise_deferred() {
  if (!deferred_) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(deferred_.get()));
  PyErr_SetObject(type, deferred_.get());
  throw_error_set();
}

void CellWriter::attribute_text(std::string& out, PyObject* text) {
  const Scan scan = escape_text(out, text, true);
  if (has_deferred()) return;
  if (scan.surrogate) {
    PyObject* encoded = PyUnicode_AsUTF8String(text);
    Py_XDECREF(encoded);
    if (encoded == nullptr) defer_pending();
  } else if (scan.control || scan.noncharacter) {
    deferred_ = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", kXmlIncompatible));
  }
}

}  // namespace tarvik::xlsx::native
