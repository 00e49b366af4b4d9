// Module init: binds the sibling names, builds the lookup tables and adds every unit's functions.
#include "common/names.hpp"
#include "seller_sprite/export/module_functions.hpp"
#include "seller_sprite/export/tables.hpp"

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

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "xlsx", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarvik::xlsx

PyMODINIT_FUNC PyInit_xlsx() {
  using namespace tarvik;
  using namespace tarvik::xlsx;
  return guarded([]() -> Ref {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    bind_sibling_names(module.get(), "tarvik.seller_sprite.export.columns",
                       {"ExportColumn", "columns_for_scenario", "currency_label"});
    bind_sibling_names(module.get(), "tarvik.seller_sprite.domain.models", {"SellerSpriteExportResult"});
    bind_sibling_names(module.get(), "tarvik.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
    add_tables(module.get());
    for (PyMethodDef* methods : {cell_value_methods, title_methods, word_sheet_methods, transform_methods,
                                 export_methods, marketplace_methods, formatter_methods}) {
      check_status(PyModule_AddFunctions(module.get(), methods));
    }
    return module;
  });
}
