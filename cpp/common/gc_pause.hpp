#pragma once

#include "common/names.hpp"
#include "common/pyref.hpp"

namespace tarvik {

// Pauses the collector's automatic runs for a scope that makes many tracked objects (the openpyxl
// engine's workbook model, rows read from a file), which each run would walk again. Only the trigger moves (generation
// 0's threshold), never the collector's switch: a gc.disable() or gc.enable() made meanwhile
// stands. The thresholds come back as they were, unless someone set others meanwhile: those stand.
class GcPause {
 public:
  GcPause() {
    gc_ = Ref::steal(PyImport_ImportModule("gc"));
    saved_ = expect_threshold(call_method(gc_.get(), "get_threshold"));
    paused_ = Ref::steal(
        Py_BuildValue("(iOO)", kNoAutomaticRun, PyTuple_GET_ITEM(saved_.get(), 1), PyTuple_GET_ITEM(saved_.get(), 2)));
    set_threshold(paused_.get());
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    PendingError pending;
    PyObject* restored = guarded([&] {
      Ref current = call_method(gc_.get(), "get_threshold");
      if (check_status(PyObject_RichCompareBool(current.get(), paused_.get(), Py_EQ)) != 0) set_threshold(saved_.get());
      return Ref::none();
    });
    if (restored == nullptr) PyErr_WriteUnraisable(gc_.get());
    Py_XDECREF(restored);
  }

 private:
  // Far more allocations than an export makes, and a value nobody else sets.
  static constexpr int kNoAutomaticRun = 0x7FFFFFFF;

  static Ref expect_threshold(Ref threshold) {
    if (!PyTuple_CheckExact(threshold.get()) || PyTuple_GET_SIZE(threshold.get()) != 3) {
      raise(PyExc_TypeError, "gc.get_threshold() did not return three numbers");
    }
    return threshold;
  }
  void set_threshold(PyObject* threshold) const {
    Ref setter = Ref::steal(PyObject_GetAttrString(gc_.get(), "set_threshold"));
    Ref done = Ref::steal(PyObject_Call(setter.get(), threshold, nullptr));
  }

  Ref gc_;
  Ref saved_;
  Ref paused_;
};

}  // namespace tarvik
