/*
 * Reads the rows of a JSON file in two passes over a file descriptor, without holding the document
 * in memory. The first pass, scan, checks the whole text and notes where the rows array starts,
 * how many items it has, its first item that is not an object and, on request, the field names.
 * check_shape turns an unusable result into an error; begin_rows then goes back to the noted
 * offset, and next_row builds one dict per call until it returns an empty reference. Both passes
 * share one sliding window over the file and the same parsing templates, which either build values
 * or only check them. Errors carry the line, column and character index, worked out by reading the
 * file again.
 */
#include "seller_sprite/export/stream/json_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/import.hpp"
#include "common/interrupts.hpp"

namespace tarvik::xlsx {

namespace {

// The starting size of the window, 1 MiB; fill doubles it only when unread bytes take up all of
// it.
constexpr size_t kChunk = size_t{1} << 20;
// Deeper documents are refused: the host's own reader gives up near this depth too.
constexpr int kMaxDepth = 1000;
// The smallest limit the host allows on the digits of an int read from text: a longer integer
// is made even when it is not kept, so that the host's limit is applied to it as json.loads would.
constexpr size_t kIntDigitsChecked = 640;
// Bounds the memory a file with endlessly varying keys can take; past it, key() hands keys out
// through uncached_.
constexpr size_t kKeyCacheLimit = 1 << 16;
// Rows read between looks for a signal (Ctrl-C) whose handler raises.
constexpr int64_t kPauseEvery = 1024;

// Bytes that may stand in a string as they are: printable ASCII other than '"' and '\'.
constexpr auto kPlainTable = [] {
  std::array<bool, 256> table{};
  // 0x7F is let through as well, since JSON forbids only control characters below 0x20. Bytes from
  // 0x80 stay out so that scan_string checks them as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Takes an int so that the -1 peek() gives at the end of the file is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p`, or -1.
long hex4(const unsigned char* p) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    // For "00e9" the value goes 0, 0, 0xe, 0xe9. The caller has made sure that four bytes can be
    // read.
    value = value << 4 | digit;
  }
  return value;
}

// Length of the well-formed UTF-8 sequence at `p` (of `available` bytes), or 0: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF (the host's strict decoder).
size_t utf8_length(const unsigned char* p, size_t available) {
  const unsigned char lead = p[0];
  auto continuation = [&](size_t i, unsigned char low, unsigned char high) {
    // The bound is tested before the byte is read, so a sequence cut off by the end of the file
    // gives 0.
    return i < available && p[i] >= low && p[i] <= high;
  };
  // 0xC0 and 0xC1 are left out as leads because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // 0xF0 0x90 begins at U+10000, the first code that needs four bytes, and 0xF4 0x8F ends at
    // U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// U+00E9 becomes 0xC3 0xA9: the upper bits 3 go under 0xC0, the lower six bits 0x29 under 0x80.
// Surrogates take the three-byte branch unchecked, which is why decode needs to be told of them.
void append_utf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_high_surrogate(long code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(long code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Raises `error_type(text)` with the position attributes a JSONDecodeError carries.
[[noreturn]] void raise_positioned(PyObject* error_type, const std::string& text) {
  // The position is already part of `text`, which becomes the exception's argument.
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  PyErr_SetObject(error_type, message.get());
  throw_error_set();
}

}  // namespace

// The window starts empty, so the first look at a byte leads to fill.
JsonRowReader::JsonRowReader(int fd) : fd_(fd), buffer_(kChunk) { cur_ = end_ = buffer_.data(); }

// Slides the unread bytes to the front of the buffer and reads more behind them. base_ is the file
// offset of the buffer's first byte and read_next_ that of the next byte to read. The bytes move
// and the buffer may be reallocated, so callers must take pointers from cur_ again afterwards and
// keep file offsets instead of pointers across a call.
bool JsonRowReader::fill() {
  if (at_end_) return false;
  const size_t keep = static_cast<size_t>(end_ - cur_);
  base_ += cur_ - data();
  std::memmove(buffer_.data(), cur_, keep);
  // A token longer than the buffer (a very long key compared whole) needs a larger one.
  if (keep == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  cur_ = buffer_.data();
  end_ = cur_ + keep;
  for (;;) {
    // Reads at an explicit offset, so the descriptor's own position is neither used nor moved.
    const ssize_t got = pread(fd_, buffer_.data() + keep, buffer_.size() - keep, read_next_);
    if (got < 0) {
      // An interrupted read lets pending signal handlers run first; one that raises, such as
      // Ctrl-C, ends the reading here.
      if (errno == EINTR) {
        if (PyErr_CheckSignals() < 0) throw_error_set();
        continue;
      }
      PyErr_SetFromErrno(PyExc_OSError);
      throw_error_set();
    }
    if (got == 0) {
      // Stays set until scan or begin_rows starts over. Bytes that were still unread remain
      // available at cur_.
      at_end_ = true;
      return false;
    }
    // A short read is enough, since callers that need more bytes ask again.
    read_next_ += got;
    end_ += got;
    return true;
  }
}

// Makes `count` bytes readable at the cursor and returns how many of them there are; fewer than
// `count` means the file ends there, as when 2 bytes are left and 4 are asked for.
size_t JsonRowReader::ensure(size_t count) {
  while (static_cast<size_t>(end_ - cur_) < count && fill()) {
  }
  const size_t available = static_cast<size_t>(end_ - cur_);
  return available < count ? available : count;
}

void JsonRowReader::skip_whitespace_slow() {
  for (;;) {
    while (cur_ < end_) {
      const unsigned char c = *cur_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++cur_;
    }
    // At the end of the file the cursor stays at end_, and the caller's next peek() reports -1.
    if (!fill()) return;
  }
}

// Character index, line and column of byte offset `at`, as the host counts them in the decoded
// text (every byte before `at` has been read as well-formed UTF-8).
void JsonRowReader::position_of(int64_t at, Py_ssize_t& char_index, Py_ssize_t& line, Py_ssize_t& column) {
  // Has a buffer of its own and reads from the start of the file, so the window stays as it is.
  // This costs time in proportion to `at`, which matters little as it runs only when an error is
  // raised.
  std::vector<unsigned char> chunk(1 << 16);
  Py_ssize_t chars = 0;
  Py_ssize_t lines = 0;
  Py_ssize_t last_newline = -1;
  for (int64_t done = 0; done < at;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(at - done, static_cast<int64_t>(chunk.size())));
    const ssize_t got = pread(fd_, chunk.data(), want, done);
    // A failing read here ends the count early instead of hiding the error being reported behind
    // another.
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const unsigned char c = chunk[static_cast<size_t>(i)];
      // A continuation byte belongs to a character already counted at its first byte.
      if ((c & 0xC0) == 0x80) continue;
      if (c == '\n') {
        ++lines;
        last_newline = chars;
      }
      ++chars;
    }
    done += got;
  }
  char_index = chars;
  line = lines + 1;
  column = chars - last_newline;
}

// Does not return: it always ends in a throw, and callers rely on this, going on without a check
// of their own.
void JsonRowReader::fail(const char* message, int64_t at) {
  Py_ssize_t char_index = 0, line = 0, column = 0;
  position_of(at, char_index, line, column);
  Ref error_type = import_from("json.decoder", "JSONDecodeError");
  Ref text = Ref::steal(PyUnicode_FromString(message));
  Ref position = Ref::steal(PyLong_FromSsize_t(char_index));
  // Made with an empty document (the file is not held as text), then given the real position.
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
  Ref error = call(error_type.get(), text.get(), empty.get(), zero.get());
  Ref shown = Ref::steal(PyUnicode_FromFormat("%s: line %zd column %zd (char %zd)", message, line, column, char_index));
  Ref args = Ref::steal(PyTuple_Pack(1, shown.get()));
  // Replaces the text the constructor made for position 0, so that printing the error shows the
  // real place.
  check_status(PyObject_SetAttrString(error.get(), "args", args.get()));
  check_status(PyObject_SetAttrString(error.get(), "pos", position.get()));
  Ref line_number = Ref::steal(PyLong_FromSsize_t(line));
  Ref column_number = Ref::steal(PyLong_FromSsize_t(column));
  check_status(PyObject_SetAttrString(error.get(), "lineno", line_number.get()));
  check_status(PyObject_SetAttrString(error.get(), "colno", column_number.get()));
  PyErr_SetObject(error_type.get(), error.get());
  throw_error_set();
}

// Called after a comma and the white space after it: a closing bracket there is refused the way
// the running host's reader refuses it.
void JsonRowReader::check_trailing_comma([[maybe_unused]] int64_t comma, [[maybe_unused]] int closer,
                                         [[maybe_unused]] const char* container) {
#if TARVIK_JSON_NAMES_TRAILING_COMMA
  // Blames the comma, not the bracket. Without this branch the callers still refuse the bracket,
  // as a missing property name in an object or a missing value in an array.
  if (peek() == closer) fail(container, comma);
#endif
}

void JsonRowReader::fail_depth(int64_t at) {
  Py_ssize_t char_index = 0, line = 0, column = 0;
  // Callers test the depth before stepping over the bracket, so the position is that of the
  // bracket that goes too deep.
  position_of(at, char_index, line, column);
  raise_positioned(PyExc_RecursionError, "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels: line " +
                                             std::to_string(line) + " column " + std::to_string(column) + " (char " +
                                             std::to_string(char_index) + ")");
}

void JsonRowReader::fail_utf8(int64_t at) {
  // Names the byte at the cursor, so the cursor must still be on the start of the bad sequence,
  // even if a later byte of it is the wrong one.
  const unsigned char byte = cur_ < end_ ? *cur_ : 0;
  char message[64];
  std::snprintf(message, sizeof message, "Invalid UTF-8 byte 0x%02x", byte);
  fail(message, at);
}

void JsonRowReader::fail_shape(const std::string& message, int64_t at) {
  std::string text = message;
  // A negative `at` means that no single place is to blame, and the message then goes without a
  // position.
  if (at >= 0) {
    Py_ssize_t char_index = 0, line = 0, column = 0;
    position_of(at, char_index, line, column);
    text += " (line " + std::to_string(line) + " column " + std::to_string(column) + ")";
  }
  Ref error_type = import_from("tarvik.seller_sprite.export.row_stream", "RowsShapeError");
  raise_positioned(error_type.get(), text);
}

// The string at the cursor ('"'), its content decoded into `out` as UTF-8 (lone surrogates from
// \u escapes encoded as their three bytes, flagged in `lone_surrogate`); with `out` null only
// checked.
void JsonRowReader::scan_string(std::string* out, bool* lone_surrogate) {
  // Kept as a file offset because fill may move the bytes while the string is read.
  const int64_t begin = offset();
  ++cur_;
  for (;;) {
    const unsigned char* p = cur_;
    while (p < end_ && kPlainTable[*p]) ++p;
    // Runs of plain bytes are copied in one piece and stepped over before the window is refilled,
    // so a string longer than the buffer does not make the buffer grow.
    if (out != nullptr) out->append(reinterpret_cast<const char*>(cur_), static_cast<size_t>(p - cur_));
    cur_ = p;
    if (cur_ == end_) {
      if (!fill()) fail("Unterminated string starting at", begin);
      continue;
    }
    const unsigned char c = *cur_;
    if (c == '"') {
      ++cur_;
      return;
    }
    // A raw newline or tab inside a string is refused; it has to be written as an escape.
    if (c < 0x20) fail("Invalid control character at", offset());
    if (c >= 0x80) {
      // Brings in a sequence split by the window's edge; fewer than four bytes are left only near
      // the end of the file.
      const size_t available = ensure(4);
      const size_t length = utf8_length(cur_, available);
      if (length == 0) fail_utf8(offset());
      if (out != nullptr) out->append(reinterpret_cast<const char*>(cur_), length);
      cur_ += length;
      continue;
    }
    // A backslash.
    const int64_t slash = offset();
    if (ensure(2) < 2) fail("Unterminated string starting at", begin);
    const unsigned char escape = cur_[1];
    if (escape != 'u') {
      char plain = 0;
      switch (escape) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        default:
          fail("Invalid \\escape", slash);
      }
      if (out != nullptr) *out += plain;
      cur_ += 2;
      continue;
    }
    // \uXXXX needs its four digits and one more character after them.
    long code = ensure(7) == 7 ? hex4(cur_ + 2) : -1;
    // The offset is that of the "u", one past the backslash.
    if (code < 0) fail("Invalid \\uXXXX escape", slash + 1);
    cur_ += 6;
    // A high surrogate may be the first half of a pair, so the next escape is looked at before
    // anything is appended.
    if (is_high_surrogate(code) && ensure(2) == 2 && cur_[0] == '\\' && cur_[1] == 'u') {
      const long low = ensure(7) == 7 ? hex4(cur_ + 2) : -1;
      if (low < 0) fail("Invalid \\uXXXX escape", offset() + 1);
      if (is_low_surrogate(low)) {
        code = 0x10000 + ((code - 0xD800) << 10 | (low - 0xDC00));
        cur_ += 6;
      }
      // Otherwise the second escape is read on its own at the next turn.
    }
    if (out != nullptr) {
      append_utf8(*out, static_cast<unsigned long>(code));
      // A joined pair is at least 0x10000 by now, so a code still in the surrogate ranges stood
      // alone. A caller that passes `out` must pass `lone_surrogate` too.
      if (is_high_surrogate(code) || is_low_surrogate(code)) *lone_surrogate = true;
    }
  }
}

Ref JsonRowReader::decode(const std::string& text, bool lone_surrogate) {
  // The strict decoder would refuse the three-byte form of a lone surrogate; raw bytes of that
  // form in the file were already refused by scan_string.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         lone_surrogate ? "surrogatepass" : "strict"));
}

Ref JsonRowReader::build_string() {
  // text_ is scratch space shared with the number reader, so the result is decoded before anything
  // else is read.
  text_.clear();
  bool lone = false;
  scan_string(&text_, &lone);
  return decode(text_, lone);
}

// The number at the cursor, as the host's reader matches it: -?(0|[1-9][0-9]*)(\.[0-9]+)?
// ([eE][-+]?[0-9]+)?, a fraction or exponent only when complete. Its text goes to text_.
bool JsonRowReader::scan_number(std::string* out) {
  const int64_t start = offset();
  out->clear();
  if (*cur_ == '-') {
    *out += '-';
    ++cur_;
  }
  int c = peek();
  // Nothing may follow a leading zero: of "012" only the 0 is taken, and the caller then fails on
  // the "1" where it expects a delimiter.
  if (c == '0') {
    *out += '0';
    ++cur_;
  } else if (c >= '1' && c <= '9') {
    do {
      *out += static_cast<char>(c);
      ++cur_;
      c = peek();
    } while (is_digit(c));
  } else {
    fail("Expecting value", start);
  }
  bool real = false;
  // The dot is taken only with a digit behind it: "1." reads as 1 and leaves the dot for the
  // caller to refuse.
  if (ensure(2) == 2 && cur_[0] == '.' && is_digit(cur_[1])) {
    real = true;
    *out += '.';
    ++cur_;
    for (c = peek(); is_digit(c); c = peek()) {
      *out += static_cast<char>(c);
      ++cur_;
    }
  }
  // Three bytes are enough to decide, as in "e+5". With "2e" or "2e+" the number ends before the
  // "e".
  const size_t available = ensure(3);
  if (available >= 2 && (cur_[0] == 'e' || cur_[0] == 'E')) {
    const size_t sign = cur_[1] == '+' || cur_[1] == '-' ? 1 : 0;
    if (available > 1 + sign && is_digit(cur_[1 + sign])) {
      real = true;
      out->append(reinterpret_cast<const char*>(cur_), 1 + sign);
      cur_ += 1 + sign;
      for (c = peek(); is_digit(c); c = peek()) {
        *out += static_cast<char>(c);
        ++cur_;
      }
    }
  }
  return real;
}

Ref JsonRowReader::build_number() {
  const bool real = scan_number(&text_);
  if (real) {
    double value = 0;
    const auto parsed = std::from_chars(text_.data(), text_.data() + text_.size(), value);
    if (parsed.ec != std::errc()) {  // past the range of a double: the host's reading gives inf or 0
      value = PyOS_string_to_double(text_.c_str(), nullptr, nullptr);
      // -1.0 is both a possible value and the error mark, so only a set exception tells them
      // apart.
      if (value == -1.0 && PyErr_Occurred()) throw_error_set();
    }
    return Ref::steal(PyFloat_FromDouble(value));
  }
  const size_t digits = text_.size() - (text_[0] == '-' ? 1 : 0);
  // Eighteen digits stay below 10^18 and so fit a long long; nineteen may not, and go through
  // Python's own conversion.
  if (digits <= 18) {
    long long value = 0;
    for (char digit : text_) {
      if (digit != '-') value = value * 10 + (digit - '0');
    }
    return Ref::steal(PyLong_FromLongLong(text_[0] == '-' ? -value : value));
  }
  return Ref::steal(PyLong_FromString(text_.c_str(), nullptr, 10));
}

void JsonRowReader::literal(const char* text, size_t length, int64_t start) {
  // What follows the word is not looked at: "nullx" passes here, and the caller fails on the "x".
  if (ensure(length) != length || std::memcmp(cur_, text, length) != 0) fail("Expecting value", start);
  cur_ += length;
}

// One value at the cursor (after white space); built when `Build`, else only checked.
template <bool Build>
Ref JsonRowReader::value_of(int depth, bool* is_float) {
  // `depth` is that of the container around the value, 0 for the document itself; a nested object
  // or array gets one more. An unbuilt value comes back as an empty reference.
  const int64_t start = offset();
  const int c = peek();
  switch (c) {
    case '"':
      if constexpr (Build) {
        return build_string();
      } else {
        scan_string(nullptr, nullptr);
        return {};
      }
    case '{':
      return object_body<Build>(depth + 1, nullptr);
    case '[':
      return array_body<Build>(depth + 1);
    case 'n':
      literal("null", 4, start);
      return Build ? Ref::none() : Ref();
    case 't':
      literal("true", 4, start);
      return Build ? Ref::borrow(Py_True) : Ref();
    case 'f':
      literal("false", 5, start);
      return Build ? Ref::borrow(Py_False) : Ref();
    case 'N':
      literal("NaN", 3, start);
      if (is_float != nullptr) *is_float = true;
      return Build ? Ref::steal(PyFloat_FromDouble(Py_NAN)) : Ref();
    case 'I':
      literal("Infinity", 8, start);
      if (is_float != nullptr) *is_float = true;
      return Build ? Ref::steal(PyFloat_FromDouble(Py_HUGE_VAL)) : Ref();
    case '-':
      // Only an "I" after the minus sign leads to the infinity; anything else is read as a number.
      if (ensure(2) == 2 && cur_[1] == 'I') {
        literal("-Infinity", 9, start);
        if (is_float != nullptr) *is_float = true;
        return Build ? Ref::steal(PyFloat_FromDouble(-Py_HUGE_VAL)) : Ref();
      }
      [[fallthrough]];
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      if constexpr (Build) {
        return build_number();
      } else {
        const bool real = scan_number(&text_);
        if (is_float != nullptr) *is_float = real;
        // A long integer is made (and dropped) so that the host's digit limit applies to it.
        if (!real && text_.size() > kIntDigitsChecked) Ref::steal(PyLong_FromString(text_.c_str(), nullptr, 10));
        return {};
      }
    }
    default:
      // Also reached at the end of the file and at a closing bracket standing where a value
      // belongs.
      fail("Expecting value", start);
  }
}

// Reads a key and returns its cached entry, looked up by decoded bytes, so an escaped and a plain
// spelling share one str. member_key keeps pointers to these entries, so they must not be moved or
// erased while it uses them. An uncached key lives in uncached_ until the next one overwrites it.
const JsonRowReader::Key& JsonRowReader::key() {
  key_bytes_.clear();
  bool lone = false;
  scan_string(&key_bytes_, &lone);
  auto found = keys_.find(key_bytes_);
  if (found != keys_.end()) return found->second;
  Ref text = decode(key_bytes_, lone);
  if (lone || keys_.size() >= kKeyCacheLimit) {
    uncached_ = Key{std::move(text), {}};
    return uncached_;
  }
  std::string quoted;
  // The quoted form is kept only if the key can stand in the file without escapes, since
  // member_key compares it with the raw bytes.
  if (std::all_of(key_bytes_.begin(), key_bytes_.end(), [](char c) {
        return kPlainTable[static_cast<unsigned char>(c)] || static_cast<unsigned char>(c) >= 0x80;
      })) {
    quoted = '"' + key_bytes_ + '"';
  }
  return keys_.emplace(key_bytes_, Key{std::move(text), std::move(quoted)}).first->second;
}

// The key of member `index` of an object at `depth`: the key read there last time when the
// file has the same bytes at the cursor, else read and remembered.
const JsonRowReader::Key& JsonRowReader::member_key(int depth, size_t index) {
  constexpr int kExpectedDepths = 16;
  if (depth >= kExpectedDepths) return key();
  if (expected_keys_.size() <= static_cast<size_t>(depth)) expected_keys_.resize(depth + 1);
  std::vector<const Key*>& expected = expected_keys_[static_cast<size_t>(depth)];
  if (index < expected.size()) {
    const std::string& quoted = expected[index]->quoted;
    // The closing quote is part of the comparison, so an expected "id" does not match a key "ids".
    if (ensure(quoted.size()) == quoted.size() && std::memcmp(cur_, quoted.data(), quoted.size()) == 0) {
      cur_ += quoted.size();
      return *expected[index];
    }
  }
  const Key& found = key();
  // Such a key must not be remembered: an empty quoted form would match any bytes, and an uncached
  // entry will be overwritten.
  if (found.quoted.empty()) return found;
  if (index < expected.size()) {
    expected[index] = &found;
  } else if (index == expected.size()) {
    // The list grows one place at a time without gaps; if an earlier place could not be
    // remembered, later ones are not either.
    expected.push_back(&found);
  }
  return found;
}

// The object at the cursor ('{'). When `Build`, a dict of its members; otherwise only checked,
// its keys added to `fields` when given.
template <bool Build>
Ref JsonRowReader::object_body(int depth, PyObject* fields) {
  if (depth > kMaxDepth) fail_depth(offset());
  ++cur_;
  Ref dict;
  if constexpr (Build) dict = Ref::steal(PyDict_New());
  skip_whitespace();
  int c = peek();
  if (c == '}') {
    ++cur_;
    return dict;
  }
  if (c != '"') fail("Expecting property name enclosed in double quotes", offset());
  for (size_t index = 0;; ++index) {
    Ref name;
    if (Build || fields != nullptr) {
      // `name` holds its own reference, because reading the value may meet nested keys that
      // replace uncached_.
      name = member_key(depth, index).text;
    } else {
      scan_string(nullptr, nullptr);
    }
    skip_whitespace();
    if (peek() != ':') fail("Expecting ':' delimiter", offset());
    ++cur_;
    skip_whitespace();
    if constexpr (Build) {
      Ref value = value_of<true>(depth, nullptr);
      // A repeated key keeps its first place in the dict and takes the last value, as in Python.
      check_status(PyDict_SetItem(dict.get(), name.get(), value.get()));
    } else {
      // Nested objects are read without `fields`, so only a row's own keys are gathered.
      value_of<false>(depth, nullptr);
      // seen_fields_ serves as a set, while the list keeps the order of first appearance: rows
      // with a, b and then b, c give a, b, c.
      if (fields != nullptr && check_status(PyDict_Contains(seen_fields_.get(), name.get())) == 0) {
        check_status(PyDict_SetItem(seen_fields_.get(), name.get(), Py_None));
        check_status(PyList_Append(fields, name.get()));
      }
    }
    skip_whitespace();
    c = peek();
    if (c == '}') {
      ++cur_;
      return dict;
    }
    if (c != ',') fail("Expecting ',' delimiter", offset());
    const int64_t comma = offset();
    ++cur_;
    skip_whitespace();
    check_trailing_comma(comma, '}', "Illegal trailing comma before end of object");
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", offset());
  }
}

// The array at the cursor ('['): a list of its items when `Build`, otherwise only checked. A
// trailing comma is refused in either case, at the latest by value_of, which finds the bracket
// instead of a value.
template <bool Build>
Ref JsonRowReader::array_body(int depth) {
  if (depth > kMaxDepth) fail_depth(offset());
  ++cur_;
  Ref list;
  if constexpr (Build) list = Ref::steal(PyList_New(0));
  skip_whitespace();
  if (peek() == ']') {
    ++cur_;
    return list;
  }
  for (;;) {
    Ref item = value_of<Build>(depth, nullptr);
    if constexpr (Build) check_status(PyList_Append(list.get(), item.get()));
    skip_whitespace();
    const int c = peek();
    if (c == ']') {
      ++cur_;
      return list;
    }
    if (c != ',') fail("Expecting ',' delimiter", offset());
    const int64_t comma = offset();
    ++cur_;
    skip_whitespace();
    check_trailing_comma(comma, ']', "Illegal trailing comma before end of array");
  }
}

void JsonRowReader::scan_rows_array(RowsScan& found, int depth, bool collect_fields) {
  // Drops whatever an earlier array under a repeated key had left; the offset and depth noted next
  // are what begin_rows starts from.
  found = RowsScan{};
  found.array_offset = offset();
  found.depth = depth;
  if (collect_fields) {
    found.fields = Ref::steal(PyList_New(0));
    seen_fields_ = Ref::steal(PyDict_New());
  }
  if (depth > kMaxDepth) fail_depth(offset());
  ++cur_;
  skip_whitespace();
  if (peek() == ']') {
    ++cur_;
    return;
  }
  for (;;) {
    const int64_t at = offset();
    const int c = peek();
    if (c == '{') {
      object_body<false>(depth + 1, found.fields.get());
    } else {
      bool is_float = false;
      value_of<false>(depth, &is_float);
      // Only the first such item is noted, and the scan goes on: a syntax error further along is
      // raised before any complaint about the shape, and the count covers all items.
      if (found.bad_index < 0) {
        found.bad_index = found.count;
        found.bad_offset = at;
        switch (c) {
          case '[':
            found.bad_kind = "list";
            break;
          case '"':
            found.bad_kind = "str";
            break;
          case 't':
          case 'f':
            found.bad_kind = "bool";
            break;
          case 'n':
            found.bad_kind = "NoneType";
            break;
          default:
            // value_of has accepted the item, so what is left here is a number, NaN or an
            // infinity.
            found.bad_kind = is_float ? "float" : "int";
        }
      }
    }
    if (++found.count % kPauseEvery == 0) pauses_.pause();
    skip_whitespace();
    const int next = peek();
    if (next == ']') {
      ++cur_;
      return;
    }
    if (next != ',') fail("Expecting ',' delimiter", offset());
    const int64_t comma = offset();
    ++cur_;
    skip_whitespace();
    check_trailing_comma(comma, ']', "Illegal trailing comma before end of array");
  }
}

// Walks the members of the object at the cursor, calling `member(key)` with the cursor at each
// value; the walk checks the delimiters as object_body does.
template <class Member>
void JsonRowReader::walk_object(int depth, Member&& member) {
  if (depth > kMaxDepth) fail_depth(offset());
  ++cur_;
  skip_whitespace();
  int c = peek();
  if (c == '}') {
    ++cur_;
    return;
  }
  if (c != '"') fail("Expecting property name enclosed in double quotes", offset());
  for (;;) {
    // Read without the key cache, which serves the keys of rows. `member` must consume exactly one
    // value, as the walk goes on with the delimiter after it.
    Ref name = build_string();
    skip_whitespace();
    if (peek() != ':') fail("Expecting ':' delimiter", offset());
    ++cur_;
    skip_whitespace();
    member(name.get());
    skip_whitespace();
    c = peek();
    if (c == '}') {
      ++cur_;
      return;
    }
    if (c != ',') fail("Expecting ',' delimiter", offset());
    const int64_t comma = offset();
    ++cur_;
    skip_whitespace();
    check_trailing_comma(comma, '}', "Illegal trailing comma before end of object");
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", offset());
  }
}

// Walks the items of the array at the cursor, calling `item(index)` with the cursor at each.
template <class Item>
void JsonRowReader::walk_array(int depth, Item&& item) {
  if (depth > kMaxDepth) fail_depth(offset());
  ++cur_;
  skip_whitespace();
  if (peek() == ']') {
    ++cur_;
    return;
  }
  for (Py_ssize_t index = 0;; ++index) {
    // `item` must consume exactly one value. An index past the end is simply not reached.
    item(index);
    skip_whitespace();
    const int c = peek();
    if (c == ']') {
      ++cur_;
      return;
    }
    if (c != ',') fail("Expecting ',' delimiter", offset());
    const int64_t comma = offset();
    ++cur_;
    skip_whitespace();
    check_trailing_comma(comma, ']', "Illegal trailing comma before end of array");
  }
}

// Reads the value at the cursor (inside a container at `depth`), finding the rows at
// `segments[next:]` below it; of repeated keys the last one counts, as in the dict the host's
// reader makes.
void JsonRowReader::find_at_path(RowsScan& found, const std::vector<PathSegment>& segments, size_t next, int depth,
                                 bool collect_fields) {
  const int c = peek();
  if (next == segments.size()) {
    if (c == '[') {
      scan_rows_array(found, depth + 1, collect_fields);
    } else {
      value_of<false>(depth, nullptr);
    }
    return;
  }
  const PathSegment& segment = segments[next];
  if (c == '{') {
    walk_object(depth + 1, [&](PyObject* name) {
      // In an object a segment of digits is an ordinary key, so "data.0" finds the member "0" of
      // an object or the first item of an array.
      if (PyUnicode_Compare(name, segment.name.get()) != 0) {
        value_of<false>(depth + 1, nullptr);
        return;
      }
      // Forgets an earlier match even when this one holds no rows: {"data": [{}], "data": 3} ends
      // with none found.
      found = RowsScan{};
      find_at_path(found, segments, next + 1, depth + 1, collect_fields);
    });
  } else if (c == '[' && segment.index >= 0) {
    walk_array(depth + 1, [&](Py_ssize_t index) {
      if (index != segment.index) {
        value_of<false>(depth + 1, nullptr);
        return;
      }
      find_at_path(found, segments, next + 1, depth + 1, collect_fields);
    });
  } else {
    // The path cannot go on here; the value is still checked and `found` stays as it was.
    value_of<false>(depth, nullptr);
  }
}

RowsScan JsonRowReader::scan(bool collect_fields, PyObject* rows_path) {
  // Starts again from the first byte with an empty window, whatever was read before.
  base_ = read_next_ = 0;
  at_end_ = false;
  cur_ = end_ = buffer_.data();
  if (ensure(3) == 3 && std::memcmp(cur_, "\xEF\xBB\xBF", 3) == 0) {
    fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  }
  skip_whitespace();
  RowsScan found;
  if (rows_path != nullptr) {
    std::vector<PathSegment> segments;
    // An empty path has no segments, which makes the document's top-level value itself the rows
    // array.
    if (PyUnicode_GET_LENGTH(rows_path) > 0) {
      Ref dot = Ref::steal(PyUnicode_FromString("."));
      Ref parts = Ref::steal(PyUnicode_Split(rows_path, dot.get(), -1));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        PyObject* part = PyList_GET_ITEM(parts.get(), i);
        Py_ssize_t index = -1;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(part);
        // Up to 18 digits cannot overflow a 64-bit index; a longer run of digits can match only as
        // an object key.
        bool digits = length > 0 && length <= 18;
        for (Py_ssize_t k = 0; digits && k < length; ++k) {
          const Py_UCS4 ch = PyUnicode_READ_CHAR(part, k);
          digits = ch >= '0' && ch <= '9';
        }
        if (digits) {
          index = 0;
          for (Py_ssize_t k = 0; k < length; ++k) index = index * 10 + (PyUnicode_READ_CHAR(part, k) - '0');
        }
        segments.push_back({Ref::borrow(part), index});
      }
    }
    find_at_path(found, segments, 0, 0, collect_fields);
    // Set whether or not rows were found, which lets check_shape name the path in its message.
    found.path = Ref::borrow(rows_path);
    skip_whitespace();
    if (peek() != -1) fail("Extra data", offset());
    seen_fields_ = Ref();
    return found;
  }
  const int c = peek();
  auto is_named = [](PyObject* name, const char* text) { return PyUnicode_CompareWithASCIIString(name, text) == 0; };
  const char* where = "";
  if (c == '[') {
    scan_rows_array(found, 1, collect_fields);
  } else if (c == '{') {
    // {"data": [...]} or {"data": {"items": [...]}}; of repeated keys the last one counts, as
    // in the dict the host's reader makes.
    walk_object(1, [&](PyObject* name) {
      if (!is_named(name, "data")) {
        value_of<false>(1, nullptr);
        return;
      }
      found = RowsScan{};
      const int kind = peek();
      if (kind == '[') {
        scan_rows_array(found, 2, collect_fields);
        where = "data";
      } else if (kind == '{') {
        walk_object(2, [&](PyObject* inner) {
          if (!is_named(inner, "items")) {
            value_of<false>(2, nullptr);
            return;
          }
          found = RowsScan{};
          if (peek() == '[') {
            scan_rows_array(found, 3, collect_fields);
            where = "data.items";
          } else {
            value_of<false>(2, nullptr);
          }
        });
      } else {
        value_of<false>(1, nullptr);
      }
    });
  } else {
    // A document that is a single plain value is still checked in full, and check_shape then
    // reports that it holds no rows.
    value_of<false>(0, nullptr);
  }
  skip_whitespace();
  if (peek() != -1) fail("Extra data", offset());
  seen_fields_ = Ref();
  // Left unset when no array was found, so check_shape gives its general message; `where` may then
  // still name an array that a repeated key discarded.
  if (found.array_offset >= 0) found.path = Ref::steal(PyUnicode_FromString(where));
  return found;
}

void JsonRowReader::check_shape(const RowsScan& scan) {
  if (scan.array_offset < 0) {
    if (scan.path) {
      // A path with lone surrogates has no strict UTF-8 form; they are shown as backslash escapes
      // instead of raising a second error.
      Ref shown = Ref::steal(PyUnicode_AsEncodedString(scan.path.get(), "utf-8", "backslashreplace"));
      fail_shape(std::string("holds no list of rows at rows_path '") + PyBytes_AS_STRING(shown.get()) + "'", -1);
    }
    fail_shape("holds no list of rows (expected a list, or data.items / data)", -1);
  }
  if (scan.bad_index >= 0) {
    fail_shape("item " + std::to_string(scan.bad_index) + " is a " + scan.bad_kind + ", not an object",
               scan.bad_offset);
  }
}

// Takes the result of a scan of the same file that has passed check_shape. The guesses about key
// order are dropped, but keys_ is kept, so field names met before need no new decoding.
void JsonRowReader::begin_rows(const RowsScan& scan) {
  expected_keys_.clear();
  rows_left_ = scan.count;
  rows_depth_ = scan.depth;
  rows_started_ = false;
  // The window is empty, so both offsets start at the array's bracket.
  base_ = read_next_ = scan.array_offset;
  at_end_ = false;
  cur_ = end_ = buffer_.data();
  if (peek() != '[') fail_shape("changed while it was read", offset());
  ++cur_;
}

Ref JsonRowReader::next_row() {
  skip_whitespace();
  if (rows_left_ == 0) {
    // The bracket is checked but not consumed, so further calls return an empty reference again.
    // What follows the array is not read a second time.
    if (peek() != ']') fail_shape("changed while it was read", offset());
    return {};
  }
  if (rows_started_) {
    if (peek() != ',') fail_shape("changed while it was read", offset());
    ++cur_;
    skip_whitespace();
  }
  rows_started_ = true;
  if (peek() != '{') fail_shape("changed while it was read", offset());
  // Counts down, so with 3000 rows the pauses come when 2048, 1024 and 0 are left.
  if (--rows_left_ % kPauseEvery == 0) pauses_.pause();
  // The row is parsed afresh, so a file that became malformed since the scan fails here with an
  // ordinary JSON error.
  return object_body<true>(rows_depth_ + 1, nullptr);
}

}  // namespace tarvik::xlsx
