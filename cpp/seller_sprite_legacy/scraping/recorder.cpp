#include "recorder.hpp"

#include <structmember.h>

#include <cstddef>

#include "common/args.hpp"
#include "common/names.hpp"
#include "module_state.hpp"

namespace tarvik::netcapture {
namespace {

struct RecorderObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
};

// `mapping.get(key)`: the dict lookup for plain dicts, the object's own `get` otherwise.
Ref mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) return dict_get(mapping, key);
  return Ref::steal(PyObject_CallMethodOneArg(mapping, TARVIK_NAME("get"), key));
}

// `key in container`.
bool contains(PyObject* container, PyObject* key) {
  if (PyDict_CheckExact(container)) return check_status(PyDict_Contains(container, key)) != 0;
  return check_status(PySequence_Contains(container, key)) != 0;
}

bool is_frequency_entry(PyObject* item) {
  return PyDict_Check(item) && contains(item, TARVIK_NAME("frequency")) && contains(item, TARVIK_NAME("keyword"));
}

// Some element of `data` (a list) is a dict with both "frequency" and "keyword".
bool any_frequency_entry(PyObject* data) {
  if (PyList_CheckExact(data)) {
    // The size is read again on every turn: a key test may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(data, i));
      if (is_frequency_entry(item.get())) return true;
    }
    return false;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(data));
  for (;;) {
    Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw_error_set();
      return false;
    }
    if (is_frequency_entry(item.get())) return true;
  }
}

bool section_is(PyObject* section, const char* name) { return PyUnicode_CompareWithASCIIString(section, name) == 0; }

// ---- methods -------------------------------------------------------------------------------

PyObject* recorder_init_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    parse_no_arguments("__init__", nargs, kwnames);
    Ref responses = Ref::steal(PyDict_New());
    set_attr(self, TARVIK_NAME("responses"), responses.get());
    return Ref::none();
  });
}

int recorder_init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_status([&] {
    Ref kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      Ref keys = Ref::steal(PyDict_Keys(kwargs));
      kwnames = Ref::steal(PyList_AsTuple(keys.get()));
    }
    parse_no_arguments("__init__", PyTuple_GET_SIZE(args), kwnames.get());
    Ref responses = Ref::steal(PyDict_New());
    set_attr(self, TARVIK_NAME("responses"), responses.get());
  });
}

constexpr Signature<2> kMatchesSignature{"_matches_section_payload", {arg("section", Kind::Str), arg("payload")}};

PyObject* recorder_matches_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const auto [section, payload] = kMatchesSignature.parse(args, nargs, kwnames);
    return bool_ref(matches_section_payload(section, payload));
  });
}

constexpr Signature<1> kGetPayloadSignature{"get_payload", {arg("section", Kind::Str)}};

PyObject* recorder_get_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const auto [section] = kGetPayloadSignature.parse(args, nargs, kwnames);
    Ref responses = get_attr(self, TARVIK_NAME("responses"));
    Ref record = mapping_get(responses.get(), section);
    if (!truthy(record.get())) return Ref::none();
    Ref payload = mapping_get(record.get(), TARVIK_NAME("payload"));
    if (!PyDict_Check(payload.get())) return Ref::none();
    return payload;
  });
}

// Writes `text` to `path` as UTF-8 text with the platform's line separators, replacing any content.
void write_text_file(PyObject* path, PyObject* text) {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref open = get_attr(io.get(), TARVIK_NAME("open"));
  Ref mode = Ref::steal(PyUnicode_FromString("w"));
  Ref encoding = Ref::steal(PyUnicode_FromString("utf-8"));
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", "encoding"));
  PyObject* call_args[] = {path, mode.get(), encoding.get()};
  Ref file = Ref::steal(PyObject_Vectorcall(open.get(), call_args, 2, kwnames.get()));
  Ref written = Ref::steal_or_null(PyObject_CallMethodOneArg(file.get(), TARVIK_NAME("write"), text));
  if (!written) {
    // The write error is what the caller sees; closing still happens.
    PendingError pending;
    Ref closed = Ref::steal_or_null(PyObject_CallMethodNoArgs(file.get(), TARVIK_NAME("close")));
    if (!closed) PyErr_Clear();
    throw_error_set();
  }
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), TARVIK_NAME("close")));
}

constexpr Signature<1> kSaveAllSignature{"save_all", {arg("target_dir")}};

PyObject* recorder_save_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const auto [target_dir] = kSaveAllSignature.parse(args, nargs, kwnames);
    Ref responses = get_attr(self, TARVIK_NAME("responses"));

    // target_dir.mkdir(parents=True, exist_ok=True)
    {
      Ref mkdir_kwnames = Ref::steal(Py_BuildValue("(ss)", "parents", "exist_ok"));
      PyObject* mkdir_args[] = {target_dir, Py_True, Py_True};
      Ref made = Ref::steal(PyObject_VectorcallMethod(TARVIK_NAME("mkdir"), mkdir_args,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, mkdir_kwnames.get()));
    }

    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref dumps = get_attr(json.get(), TARVIK_NAME("dumps"));
    Ref dumps_kwnames = Ref::steal(Py_BuildValue("(ss)", "ensure_ascii", "indent"));
    Ref indent = Ref::steal(PyLong_FromLong(2));
    Ref json_suffix = Ref::steal(PyUnicode_FromString(".json"));
    Ref index_suffix = Ref::steal(PyUnicode_FromString("_response"));

    Ref index = Ref::steal(PyDict_New());
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(responses.get(), TARVIK_NAME("items")));
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    for (;;) {
      Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()));
      if (!item) {
        if (PyErr_Occurred()) throw_error_set();
        break;
      }
      Ref pair = Ref::steal(PySequence_Tuple(item.get()));
      const Py_ssize_t unpacked = PyTuple_GET_SIZE(pair.get());
      if (unpacked > 2) raise_format(PyExc_ValueError, "too many values to unpack (expected 2)");
      if (unpacked < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", unpacked);
      PyObject* section = PyTuple_GET_ITEM(pair.get(), 0);
      PyObject* record = PyTuple_GET_ITEM(pair.get(), 1);

      Ref file_name = Ref::steal(PyNumber_Add(section, json_suffix.get()));
      Ref path = Ref::steal(PyNumber_TrueDivide(target_dir, file_name.get()));
      // The text is made before the file is opened: a record that cannot be written as JSON
      // leaves an existing file of that section as it was.
      PyObject* dumps_args[] = {record, Py_False, indent.get()};
      Ref text = Ref::steal(PyObject_Vectorcall(dumps.get(), dumps_args, 1, dumps_kwnames.get()));
      write_text_file(path.get(), text.get());

      Ref key = Ref::steal(PyNumber_Add(section, index_suffix.get()));
      Ref path_text = Ref::steal(PyObject_Str(path.get()));
      check_status(PyDict_SetItem(index.get(), key.get(), path_text.get()));
    }
    return index;
  });
}

#define RECORDER_METHOD(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name))

PyMethodDef recorder_methods[] = {
    {"__init__", RECORDER_METHOD(recorder_init_method), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__init__($self, /)\n--\n\n"},
    {"_matches_section_payload", RECORDER_METHOD(recorder_matches_method), METH_FASTCALL | METH_KEYWORDS,
     "_matches_section_payload($self, section, payload)\n--\n\n"
     "按响应结构识别目标接口，避免误收页面辅助接口。"},
    {"get_payload", RECORDER_METHOD(recorder_get_payload), METH_FASTCALL | METH_KEYWORDS,
     "get_payload($self, section)\n--\n\n"
     "读取指定分区的响应 payload。"},
    {"save_all", RECORDER_METHOD(recorder_save_all), METH_FASTCALL | METH_KEYWORDS,
     "save_all($self, target_dir)\n--\n\n"
     "将已捕获响应写入目录，返回文件索引。"},
    {nullptr, nullptr, 0, nullptr},
};

#undef RECORDER_METHOD

PyMemberDef recorder_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(RecorderObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(RecorderObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef recorder_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int recorder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<RecorderObject*>(self)->dict);
  return 0;
}

int recorder_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<RecorderObject*>(self)->dict);
  return 0;
}

void recorder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<RecorderObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  recorder_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot recorder_slots[] = {
    {Py_tp_doc, const_cast<char*>("SellerSpriteApiRecorder()\n--\n\n记录 Playwright 捕获到的 JSON 响应。")},
    {Py_tp_init, reinterpret_cast<void*>(recorder_init_slot)},
    {Py_tp_methods, recorder_methods},
    {Py_tp_members, recorder_members},
    {Py_tp_getset, recorder_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(recorder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(recorder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(recorder_dealloc)},
    {0, nullptr},
};

PyType_Spec recorder_spec = {
    "tarvik.seller_sprite_legacy.scraping.netcapture.SellerSpriteApiRecorder",
    sizeof(RecorderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    recorder_slots,
};

}  // namespace

bool matches_section_payload(PyObject* section, PyObject* payload) {
  if (!PyDict_Check(payload)) return false;
  Ref data = mapping_get(payload, TARVIK_NAME("data"));
  PyObject* value = data.get();
  if (section_is(section, "frequency") || section_is(section, "reverse_frequency")) {
    return PyList_Check(value) && any_frequency_entry(value);
  }
  if (section_is(section, "keyword_mining")) {
    if (!PyDict_Check(value)) return false;
    Ref items = mapping_get(value, TARVIK_NAME("items"));
    return PyList_Check(items.get());
  }
  if (section_is(section, "keyword_reverse")) {
    if (!PyDict_Check(value)) return false;
    Ref items = mapping_get(value, TARVIK_NAME("items"));
    return PyList_Check(items.get()) && contains(value, TARVIK_NAME("asin"));
  }
  if (section_is(section, "reverse_monthly")) {
    return PyDict_Check(value) && contains(value, TARVIK_NAME("monthlyDto")) &&
           contains(value, TARVIK_NAME("variations"));
  }
  if (section_is(section, "reverse_stats")) {
    return PyDict_Check(value) && contains(value, TARVIK_NAME("statDto")) && contains(value, TARVIK_NAME("asin"));
  }
  return false;
}

bool recorder_matches(PyObject* recorder, PyObject* section, PyObject* payload) {
  PyObject* name = TARVIK_NAME("_matches_section_payload");
  // The class's own method, not shadowed on the instance: the rule runs directly.
  if (_PyType_Lookup(Py_TYPE(recorder), name) == state().matches_descriptor) {
    PyObject** dict_slot = _PyObject_GetDictPtr(recorder);
    PyObject* dict = dict_slot == nullptr ? nullptr : *dict_slot;
    bool shadowed = false;
    if (dict != nullptr) {
      shadowed = PyDict_GetItemWithError(dict, name) != nullptr;
      if (!shadowed && PyErr_Occurred()) throw_error_set();
    }
    if (!shadowed) return matches_section_payload(section, payload);
  }
  PyObject* call_args[] = {recorder, section, payload};
  Ref answer = Ref::steal(PyObject_VectorcallMethod(name, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return truthy(answer.get());
}

Ref make_recorder_type(PyObject* module) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &recorder_spec, nullptr));
  // Kept for the life of the process, so a replaced method can never share its address.
  PyObject* own = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.get()), TARVIK_NAME("_matches_section_payload"));
  Py_XINCREF(own);
  state().matches_descriptor = own;
  return type;
}

}  // namespace tarvik::netcapture
