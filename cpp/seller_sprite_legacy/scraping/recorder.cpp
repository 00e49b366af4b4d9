#include "recorder.hpp"

#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/function_object.hpp"
#include "common/function_table.hpp"
#include "common/methods.hpp"
#include "common/names.hpp"

namespace tarvik::netcapture {
namespace {

struct RecorderObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
};

// `key in container`.
bool contains(PyObject* container, PyObject* key) {
  if (PyDict_CheckExact(container)) return check_status(PyDict_Contains(container, key)) != 0;
  return check_status(PySequence_Contains(container, key)) != 0;
}

bool is_frequency_entry(NetcaptureState& state, PyObject* item) {
  return PyDict_Check(item) && contains(item, TARVIK_NAME_IN(state, "frequency")) &&
         contains(item, TARVIK_NAME_IN(state, "keyword"));
}

// Some element of `data` (a list) is a dict with both "frequency" and "keyword".
bool any_frequency_entry(NetcaptureState& state, PyObject* data) {
  if (PyList_CheckExact(data)) {
    // The size is read again on every turn: a key test may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(data, i));
      if (is_frequency_entry(state, item.get())) return true;
    }
    return false;
  }
  // A list subclass is iterated as the host iterates it; the scan stops at the first element that
  // qualifies (the rest are never fetched), which for_each_item cannot do.
  Ref iterator = Ref::steal(PyObject_GetIter(data));
  while (Ref item = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
    if (is_frequency_entry(state, item.get())) return true;
  }
  if (PyErr_Occurred()) throw_error_set();
  return false;
}

bool section_is(PyObject* section, const char* name) { return PyUnicode_CompareWithASCIIString(section, name) == 0; }

// ---- methods -------------------------------------------------------------------------------

// `__init__()`: a fresh recorder holds no responses.
void start_empty(NetcaptureState& state, PyObject* self) {
  Ref responses = Ref::steal(PyDict_New());
  set_attr(self, TARVIK_NAME_IN(state, "responses"), responses.get());
}

constexpr Method kInit{signature("__init__"), nullptr, start_empty};

constexpr FunctionInfo kInitInfo =
    InitFunction<NetcaptureState, kInit, module_def>::info("SellerSpriteApiRecorder.__init__", kModuleName);

Ref recorder_get_payload(NetcaptureState& state, PyObject* self, PyObject* section) {
  Ref responses = get_attr(self, TARVIK_NAME_IN(state, "responses"));
  Ref record = mapping_get(responses.get(), section);
  if (!truthy(record.get())) return Ref::none();
  Ref payload = mapping_get(record.get(), TARVIK_NAME_IN(state, "payload"));
  if (!PyDict_Check(payload.get())) return Ref::none();
  return payload;
}

// One section to save: its record and the text that names its file, `f"{section}"`.
struct Section {
  Ref record;
  Ref name;
};

// A section's text names a file inside the target directory only: no separator, no NUL, not
// "." or "..".
void require_plain_file_name(PyObject* name) {
  const Py_ssize_t length = PyUnicode_GetLength(name);
  if (length < 0) throw_error_set();
  bool plain = true;
  for (Py_ssize_t i = 0; i < length && plain; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(name, i);
    plain = c != '/' && c != 0;
  }
  if (plain)
    plain = PyUnicode_CompareWithASCIIString(name, ".") != 0 && PyUnicode_CompareWithASCIIString(name, "..") != 0;
  if (!plain) raise_format(PyExc_ValueError, "section name is not a plain file name: %R", name);
}

// Every (section, record) of `responses.items()`, each section named and checked before anything
// is written.
std::vector<Section> sections_to_save(NetcaptureState& state, PyObject* responses) {
  std::vector<Section> sections;
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
  Ref items = call_method(responses, TARVIK_NAME_IN(state, "items"));
  for_each_item(items.get(), [&](PyObject* item) {
    Ref pair = Ref::steal(PySequence_Tuple(item));
    const Py_ssize_t unpacked = PyTuple_GET_SIZE(pair.get());
    if (unpacked > 2) raise_format(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (unpacked < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", unpacked);
    // The text is made once: the name checked is the name written.
    Ref name = Ref::steal(PyObject_Format(PyTuple_GET_ITEM(pair.get(), 0), empty.get()));
    Ref exact = PyUnicode_CheckExact(name.get()) ? name : Ref::steal(PyUnicode_FromObject(name.get()));
    sections.push_back(Section{Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1)), std::move(exact)});
  });
  for (const Section& section : sections) require_plain_file_name(section.name.get());
  return sections;
}

// Writes `text` to `path` as UTF-8 through a temporary file renamed over it: a failure leaves an
// earlier file of that name as it was.
void write_text_file(PyObject* path, PyObject* text) {
  Ref data = Ref::steal(PyUnicode_AsUTF8String(text));
  AtomicFile file(path, ".netcapture-");
  file.write(PyBytes_AS_STRING(data.get()), static_cast<size_t>(PyBytes_GET_SIZE(data.get())));
  file.commit();
}

Ref recorder_save_all(NetcaptureState& state, PyObject* self, PyObject* target_dir_arg) {
  Ref target_dir = Ref::borrow(target_dir_arg);
  Ref responses = get_attr(self, TARVIK_NAME_IN(state, "responses"));
  const std::vector<Section> sections = sections_to_save(state, responses.get());

  // target_dir.mkdir(parents=True, exist_ok=True)
  {
    PyObject* mkdir_kwnames =
        TARVIK_CACHED_IN(state, [] { return Ref::steal(Py_BuildValue("(ss)", "parents", "exist_ok")); });
    PyObject* mkdir_args[] = {target_dir.get(), Py_True, Py_True};
    Ref made = Ref::steal(PyObject_VectorcallMethod(TARVIK_NAME_IN(state, "mkdir"), mkdir_args,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, mkdir_kwnames));
  }

  Ref json = Ref::steal(PyImport_ImportModule("json"));
  Ref dumps = get_attr(json.get(), TARVIK_NAME_IN(state, "dumps"));
  Ref dumps_kwnames = Ref::steal(Py_BuildValue("(ss)", "ensure_ascii", "indent"));
  Ref indent = Ref::steal(PyLong_FromLong(2));
  Ref json_suffix = Ref::steal(PyUnicode_FromString(".json"));
  Ref index_suffix = Ref::steal(PyUnicode_FromString("_response"));

  Ref index = Ref::steal(PyDict_New());
  for (const Section& section : sections) {
    Ref file_name = Ref::steal(PyUnicode_Concat(section.name.get(), json_suffix.get()));
    Ref path = Ref::steal(PyNumber_TrueDivide(target_dir.get(), file_name.get()));
    // The text is made before the file is written: a record that cannot be written as JSON
    // leaves an existing file of that section as it was.
    PyObject* dumps_args[] = {section.record.get(), Py_False, indent.get()};
    Ref text = Ref::steal(PyObject_Vectorcall(dumps.get(), dumps_args, 1, dumps_kwnames.get()));
    write_text_file(path.get(), text.get());

    Ref key = Ref::steal(PyUnicode_Concat(section.name.get(), index_suffix.get()));
    Ref path_text = Ref::steal(PyObject_Str(path.get()));
    check_status(PyDict_SetItem(index.get(), key.get(), path_text.get()));
  }
  return index;
}

constexpr char kTypeName[] = "SellerSpriteApiRecorder";
constexpr char kTypeText[] = "记录 Playwright 捕获到的 JSON 响应。";

constexpr std::tuple recorder_methods{
    Method{signature("_matches_section_payload", arg("section", Kind::Str), arg("payload")),
           "按响应结构识别目标接口，避免误收页面辅助接口。",
           [](NetcaptureState& state, PyObject*, PyObject* section, PyObject* payload) {
             return matches_section_payload(state, section, payload);
           }},
    Method{signature("get_payload", arg("section", Kind::Str)), "读取指定分区的响应 payload。", recorder_get_payload},
    Method{signature("save_all", arg("target_dir")), "将已捕获响应写入目录，返回文件索引。", recorder_save_all},
};

using RecorderGc = GcSlots<RecorderObject, &RecorderObject::weakrefs, &RecorderObject::dict>;

auto recorder_slots = InstanceDict<RecorderObject>::slots<RecorderGc>({
    {Py_tp_doc, const_cast<char*>(class_docstring<kTypeName, kInit, kTypeText>.data())},
    {Py_tp_methods, MethodTable<NetcaptureState, recorder_methods, module_def>::methods()},
});

PyType_Spec recorder_spec = InstanceDict<RecorderObject>::spec(
    "tarvik.seller_sprite_legacy.scraping.netcapture.SellerSpriteApiRecorder", recorder_slots.data());

}  // namespace

bool matches_section_payload(NetcaptureState& state, PyObject* section, PyObject* payload) {
  if (!PyDict_Check(payload)) return false;
  Ref data = mapping_get(payload, TARVIK_NAME_IN(state, "data"));
  PyObject* value = data.get();
  if (section_is(section, "frequency") || section_is(section, "reverse_frequency")) {
    return PyList_Check(value) && any_frequency_entry(state, value);
  }
  if (section_is(section, "keyword_mining")) {
    if (!PyDict_Check(value)) return false;
    Ref items = mapping_get(value, TARVIK_NAME_IN(state, "items"));
    return PyList_Check(items.get());
  }
  if (section_is(section, "keyword_reverse")) {
    if (!PyDict_Check(value)) return false;
    Ref items = mapping_get(value, TARVIK_NAME_IN(state, "items"));
    return PyList_Check(items.get()) && contains(value, TARVIK_NAME_IN(state, "asin"));
  }
  if (section_is(section, "reverse_monthly")) {
    return PyDict_Check(value) && contains(value, TARVIK_NAME_IN(state, "monthlyDto")) &&
           contains(value, TARVIK_NAME_IN(state, "variations"));
  }
  if (section_is(section, "reverse_stats")) {
    return PyDict_Check(value) && contains(value, TARVIK_NAME_IN(state, "statDto")) &&
           contains(value, TARVIK_NAME_IN(state, "asin"));
  }
  return false;
}

bool recorder_matches(NetcaptureState& state, PyObject* recorder_arg, PyObject* section, PyObject* payload) {
  Ref recorder = Ref::borrow(recorder_arg);
  PyObject* name = TARVIK_NAME_IN(state, "_matches_section_payload");
  // A recorder of exactly this module's class, whose class still holds its own method and whose
  // instance does not shadow it: the rule runs directly. Anything else calls the method.
  Ref own_type = Ref::borrow(state.recorder_type);
  if (own_type && reinterpret_cast<PyObject*>(Py_TYPE(recorder.get())) == own_type.get()) {
    Ref own = Ref::borrow(state.matches_descriptor);
    Ref found = Ref::steal_or_null(PyObject_GetAttr(own_type.get(), name));
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
      PyErr_Clear();  // the call below raises the host's error
    }
    if (found && found.get() == own.get()) {
      Ref dict = Ref::borrow(reinterpret_cast<RecorderObject*>(recorder.get())->dict);
      bool shadowed = false;
      if (dict) {
        PyObject* value = nullptr;
        shadowed = check_status(PyDict_GetItemRef(dict.get(), name, &value)) != 0;
        Py_XDECREF(value);
      }
      if (!shadowed) return matches_section_payload(state, section, payload);
    }
  }
  PyObject* call_args[] = {recorder.get(), section, payload};
  Ref answer = Ref::steal(PyObject_VectorcallMethod(name, call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return truthy(answer.get());
}

Ref make_recorder_type(PyObject* module, NetcaptureState& state) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &recorder_spec, nullptr));
  install_init_function(state.function_type, type.get(), kInitInfo);
  state.matches_descriptor = get_attr(type.get(), TARVIK_NAME_IN(state, "_matches_section_payload")).release();
  state.recorder_type = Ref(type).release();
  return type;
}

}  // namespace tarvik::netcapture
