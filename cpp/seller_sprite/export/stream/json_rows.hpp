// Reads the rows of a research response (a JSON file) one row at a time, with the values the
// host's json.loads gives: NaN and the infinities, exact big integers, lone surrogates from \u
// escapes, duplicate keys keeping their first position and last value, and its error messages
// and positions. The file is read twice: a first pass checks the whole document and finds the
// rows (and their fields when asked); the second builds one whole row dict at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/interrupts.hpp"
#include "common/names.hpp"

namespace tarvik::xlsx {

// Where the rows are and what the first pass learned about them.
struct RowsScan {
  int64_t array_offset = -1;  // the '[' of the rows; -1 when the document holds no list of rows
  Py_ssize_t count = 0;
  Ref fields;                 // the rows' top-level keys in order of first appearance (when asked for)
  Py_ssize_t bad_index = -1;  // the first element that is not an object
  const char* bad_kind = nullptr;
  int64_t bad_offset = 0;
  int depth = 0;  // nesting level of the array
  Ref path;       // where the rows were found, as a dotted path ("" for the document itself)
};

class JsonRowReader {
 public:
  // `fd` must allow pread (a regular file); it is not closed here.
  explicit JsonRowReader(int fd);

  // Reads and checks the whole document; raises json.JSONDecodeError (or RecursionError for
  // nesting deeper than the reader goes) with the fault's position. `rows_path` (a str, or
  // nullptr for the usual places: the document, data.items, data) is the dotted path to the
  // list of rows, a segment of digits also indexing a list.
  RowsScan scan(bool collect_fields, PyObject* rows_path = nullptr);

  // Raises the shape error of the scanned document (no list of rows, an element that is not an
  // object), if any.
  void check_shape(const RowsScan& scan);

  // Starts reading rows at the array of `scan`; each row is built whole.
  void begin_rows(const RowsScan& scan);

  // The next row, or an empty Ref after the last one.
  Ref next_row();

 private:
  struct Key {
    Ref text;
    std::string quoted;  // the key as it stands in the file when it needs no escape, else empty
  };

  // Input.
  bool fill();                  // reads more; false at the end of the file
  size_t ensure(size_t count);  // bytes available from `cur_`, up to `count`
  int64_t offset() const { return base_ + (cur_ - data()); }
  const unsigned char* data() const { return buffer_.data(); }
  int peek() { return (cur_ < end_ || fill()) ? *cur_ : -1; }
  void skip_whitespace() {
    if (cur_<end_&& * cur_> ' ') return;
    skip_whitespace_slow();
  }
  void skip_whitespace_slow();

  // Faults.
  [[noreturn]] void fail(const char* message, int64_t at);
  [[noreturn]] void fail_depth(int64_t at);
  void check_trailing_comma(int64_t comma, int closer, const char* container);
  [[noreturn]] void fail_utf8(int64_t at);
  [[noreturn]] void fail_shape(const std::string& message, int64_t at);
  void position_of(int64_t at, Py_ssize_t& char_index, Py_ssize_t& line, Py_ssize_t& column);

  // Values. A value read past is checked as strictly as a built one.
  template <bool Build>
  Ref value_of(int depth, bool* is_float);
  void scan_string(std::string* out, bool* lone_surrogate);
  static Ref decode(const std::string& text, bool lone_surrogate);
  Ref build_string();
  bool scan_number(std::string* out);  // true for a real
  Ref build_number();
  void literal(const char* text, size_t length, int64_t start);
  template <bool Build>
  Ref object_body(int depth, PyObject* fields);
  template <bool Build>
  Ref array_body(int depth);
  const Key& key();
  const Key& member_key(int depth, size_t index);
  template <class Member>
  void walk_object(int depth, Member&& member);
  template <class Item>
  void walk_array(int depth, Item&& item);
  struct PathSegment {
    Ref name;
    Py_ssize_t index;  // -1 when the segment is no list index
  };
  void find_at_path(RowsScan& found, const std::vector<PathSegment>& segments, size_t next, int depth,
                    bool collect_fields);

  // The first pass's walk to the rows.
  void scan_rows_array(RowsScan& found, int depth, bool collect_fields);

  int fd_;
  std::vector<unsigned char> buffer_;
  const unsigned char* cur_ = nullptr;
  const unsigned char* end_ = nullptr;
  int64_t base_ = 0;       // file offset of buffer_[0]
  int64_t read_next_ = 0;  // file offset of the next read
  bool at_end_ = false;
  std::string text_;  // scratch for strings and numbers
  std::string key_bytes_;
  std::unordered_map<std::string, Key> keys_;  // decoded key bytes -> key object
  Key uncached_;
  // Per nesting level, the keys of the last object read there, in order: objects of one kind
  // repeat their keys, so the key at the cursor is first compared with the one expected.
  std::vector<std::vector<const Key*>> expected_keys_;
  Ref seen_fields_;  // dict used as an ordered set while fields are collected
  int64_t rows_left_ = 0;
  int rows_depth_ = 0;
  bool rows_started_ = false;
  PausePoints pauses_;  // signals and the interpreter's handover during the long passes
};

}  // namespace tarvik::xlsx
