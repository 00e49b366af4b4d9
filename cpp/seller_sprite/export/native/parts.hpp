// The fixed parts of a native workbook: content types, relationships, document properties,
// the stylesheet, the workbook part and the frame of a worksheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::xlsx::native {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string content_types(size_t sheets);
std::string root_relationships();
std::string app_properties();
std::string core_properties();
std::string workbook_relationships(size_t sheets);
std::string stylesheet();
// The theme part, xl/theme/theme1.xml.
std::string_view theme();
// `names` are the sheet names already escaped for an attribute value.
std::string workbook(const std::vector<std::string>& names);

// A worksheet up to and including <sheetData>: the used range, the view (frozen below row 1 when
// `frozen`) and the column widths (`widths[i]` for column i + 1).
// `dimension` empty: the sheet goes without its <dimension> element.
std::string sheet_start(std::string_view dimension, bool frozen, const std::vector<long>& widths);
std::string_view sheet_end();

// Column letters: 1 gives "A", 27 gives "AA".
std::string column_letter(size_t number);

}  // namespace tarvik::xlsx::native
