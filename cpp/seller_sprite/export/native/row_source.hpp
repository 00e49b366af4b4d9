// Rows handed to the native engine one at a time. Each row comes as a strong reference, so code
// run while it is read (a value's __str__, a transform, another thread) cannot free it.
#pragma once

#include "common/names.hpp"

namespace tarvik::xlsx {

class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  virtual ~RowSource() = default;

  // The next row (a new reference), or an empty Ref after the last one. May run Python code;
  // a Python error is raised as PyErrorSet.
  virtual Ref next() = 0;
  // How many rows `next` gives in all, when that is known before the first; -1 otherwise.
  virtual Py_ssize_t known_count() const { return -1; }
};

// The items of a list, read one at a time as the list holds them at that moment (its length is
// checked at every step), so a list changed meanwhile by a callback or another thread is never
// read out of bounds. `known_count` is its length when the source was made.
class ListRows final : public RowSource {
 public:
  explicit ListRows(PyObject* list) : list_(Ref::borrow(list)), count_(PyList_GET_SIZE(list)) {}

  Ref next() override {
    if (next_ >= PyList_GET_SIZE(list_.get())) return Ref();
    return Ref::borrow(PyList_GET_ITEM(list_.get(), next_++));
  }
  Py_ssize_t known_count() const override { return count_; }

 private:
  Ref list_;
  Py_ssize_t count_;
  Py_ssize_t next_ = 0;
};

}  // namespace tarvik::xlsx
