// The method tables each unit of the module contributes (NULL-terminated).
#pragma once

#include "common/methods.hpp"
#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

extern PyMethodDef cell_value_methods[];   // _collect_fields, _get_value, _cell_value, ...
extern PyMethodDef title_methods[];        // _main_sheet_title, _safe_sheet_title, ...
extern PyMethodDef word_sheet_methods[];   // _add_high_frequency_sheet
extern PyMethodDef transform_methods[];    // _column_value, _apply_transform
extern PyMethodDef export_methods[];       // export_rows_to_xlsx
extern PyMethodDef marketplace_methods[];  // links
extern PyMethodDef time_methods[];         // time zones and timestamps
extern PyMethodDef formatter_methods[];    // lists and labels
extern PyMethodDef stream_methods[];       // exports read straight from a JSON file

constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

}  // namespace tarvik::xlsx
