// Module init (multi-phase): binds the sibling names, builds the lookup tables and adds the
// module's functions. Each module object keeps its own names and cached objects in its state, so a
// module imported again, or in another interpreter, shares nothing with the first.
#include "seller_sprite/export/module_functions.hpp"
#include "seller_sprite/export/native/chunk_deflate.hpp"
#include "seller_sprite/export/values/tables.hpp"

namespace tarvik::xlsx {
namespace {

// Binds `names` of sibling module `module_name` as attributes of `module`; an import failure
// fails loading.
void bind_sibling_names(PyObject* module, const char* module_name, std::initializer_list<const char*> names) {
  Ref sibling = Ref::steal(PyImport_ImportModule(module_name));
  for (const char* name : names) {
    Ref value = Ref::steal(PyObject_GetAttrString(sibling.get(), name));
    check_status(PyModule_AddObjectRef(module, name, value.get()));
  }
}

// The datetime C API of this interpreter, kept with the capsule that holds it.
void load_datetime_api(XlsxState& state) {
  Ref datetime = Ref::steal(PyImport_ImportModule("datetime"));
  Ref capsule = get_attr(datetime.get(), TARVIK_NAME_IN(state, "datetime_CAPI"));
  auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
  if (api == nullptr) throw_error_set();
  state.datetime_capsule = capsule.release();
  state.datetime_api = api;
}

void fill_module(PyObject* module, XlsxState& state) {
  bind_sibling_names(module, "tarvik.seller_sprite.export.columns",
                     {"ExportColumn", "columns_for_scenario", "currency_label"});
  bind_sibling_names(module, "tarvik.seller_sprite.domain.models", {"SellerSpriteExportResult"});
  bind_sibling_names(module, "tarvik.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
  load_datetime_api(state);
  add_tables(state, module);
  check_status(PyModule_AddFunctions(module, module_functions()));
  // Which deflate this build uses (checked by the build tests).
  check_status(PyModule_AddStringConstant(module, "_deflate_backend", native::deflate_backend_name()));
}

PyModuleDef module_def = ModuleDefinition < XlsxState, fill_module,
            TARVIK_DATETIME_CAPI_WITH_OWN_GIL ? Interpreters::OwnGil
                                              : Interpreters::SharedGil > ::make("xlsx", nullptr, nullptr);

}  // namespace
}  // namespace tarvik::xlsx

PyMODINIT_FUNC PyInit_xlsx() { return PyModuleDef_Init(&tarvik::xlsx::module_def); }
