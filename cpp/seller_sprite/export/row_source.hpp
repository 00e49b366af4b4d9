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

// The items of a list as they are when the source is made: the list changed afterwards by a
// callback or by another thread changes nothing that is read here.
class ListSnapshotRows final : public RowSource {
 public:
  explicit ListSnapshotRows(PyObject* list) : items_(Ref::steal(PyList_AsTuple(list))) {}

  Ref next() override {
    if (next_ >= PyTuple_GET_SIZE(items_.get())) return Ref();
    return Ref::borrow(PyTuple_GET_ITEM(items_.get(), next_++));
  }
  Py_ssize_t known_count() const override { return PyTuple_GET_SIZE(items_.get()); }

 private:
  Ref items_;
  Py_ssize_t next_ = 0;
};

}  // namespace tarvik::xlsx
