// Temporary empty method tables of the export units, so the module builds while they are being
// written. Removed when they land.
#include "seller_sprite/export/module_functions.hpp"

namespace tarvik::xlsx {

PyMethodDef cell_value_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef title_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef word_sheet_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef transform_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef export_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace tarvik::xlsx
