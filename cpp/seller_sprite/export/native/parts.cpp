// Part texts of the native writer. The stylesheet's cell formats follow the Style enumeration.
#include "seller_sprite/export/native/parts.hpp"

#include <ctime>

namespace tarvik::xlsx::native {

namespace {

// Builds the XML text of a workbook's supporting parts and the frame around each sheet's rows. The
// builders share no state, yet their texts must agree: the content types, the relationships and
// the workbook part number the sheets from 1 in the same order, so they have to be given the same
// sheet count. A sheet's text is made in three steps: sheet_start, then the rows, then sheet_end.
// Cells point into the stylesheet by position, so the order of its formats is part of the contract
// with the code that writes cells.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Used in two ways: as the r: namespace of the workbook part, and as the prefix of relationship
// types, to which callers add a suffix such as "/styles". It therefore has to stay without a
// trailing slash.
constexpr std::string_view kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Puts the XML declaration in front of the opening markup. The declaration must be the first bytes
// of a part, so a builder calls this first and appends to the result. The argument may stop in the
// middle of a tag, as in "<Relationships xmlns=\"", when the caller still has an attribute value
// to add.
std::string start(std::string_view element) {
  std::string text(kXmlDeclaration);
  text += element;
  return text;
}

}  // namespace

// Works in base 26 without a zero digit, from the last letter to the first. For 28, (28 - 1) % 26
// is 1, giving "B", and (28 - 1) / 26 leaves 1, which gives "A" in front: "AB". For 702 both
// rounds give digit 25, hence "ZZ". Column 0 does not exist and gives an empty string.
std::string column_letter(size_t number) {
  std::string letters;
  while (number > 0) {
    // Taking 1 off first maps 1..26 to 0..25; without it 26 would give digit 0 and carry into a
    // second letter instead of being "Z".
    const size_t digit = (number - 1) % 26;
    letters.insert(letters.begin(), static_cast<char>('A' + digit));
    number = (number - 1) / 26;
  }
  return letters;
}

// The two Default entries go by file extension, so the .rels parts need no entry of their own. The
// parts listed by name get an Override, which wins over the plain XML default; a new part with a
// special type needs one here as well as a relationship.
std::string content_types(size_t sheets) {
  std::string text = start("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">");
  text +=
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  // Part names here are absolute within the package, and must name the same sheet files as the
  // targets in workbook_relationships: sheet1.xml, sheet2.xml and so on.
  for (size_t i = 1; i <= sheets; ++i) {
    text += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
            ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  text +=
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/theme/theme1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "</Types>";
  return text;
}

// The entry point of the package: a reader follows it to the workbook and the two property parts.
// Targets are relative to the package root, hence "xl/workbook.xml" with the directory.
std::string root_relationships() {
  std::string text = start("<Relationships xmlns=\"");
  text += kRelationshipsNs;
  text += "\"><Relationship Id=\"rId1\" Type=\"";
  text += kOfficeRelationships;
  // The core properties type belongs to the package namespace rather than the office one, so it is
  // spelled out instead of being built from the shared prefix.
  text +=
      "/officeDocument\" Target=\"xl/workbook.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
      "Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" Type=\"";
  text += kOfficeRelationships;
  text += "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  return text;
}

std::string app_properties() {
  return start(
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>tarvik</Application></Properties>");
}

// Creation and modification get the same stamp, the UTC time of this call, so two exports of the
// same rows can differ in this part.
std::string core_properties() {
  // The initial value stays in place if the clock value cannot be converted, so the dates are well
  // formed in that case too. The usual result takes 20 characters and the terminating zero, within
  // the 32 available.
  char stamp[32] = "1980-01-01T00:00:00Z";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct, unlike gmtime, whose static result another thread could
  // overwrite before it is formatted.
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string text = start(
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>tarvik</dc:creator>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">");
  text += stamp;
  text += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  text += stamp;
  text += "</dcterms:modified></cp:coreProperties>";
  return text;
}

// Sheets take rId1 up to the sheet count, because workbook() refers to sheet i by that id; the
// other parts take the three ids after them. With 2 sheets the styles are rId3, the shared strings
// rId4 and the theme rId5. Targets are relative to xl/, where the workbook part lies.
std::string workbook_relationships(size_t sheets) {
  std::string text = start("<Relationships xmlns=\"");
  text += kRelationshipsNs;
  text += "\">";
  for (size_t i = 1; i <= sheets; ++i) {
    text += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"";
    text += kOfficeRelationships;
    text += "/worksheet\" Target=\"worksheets/sheet" + std::to_string(i) + ".xml\"/>";
  }
  text += "<Relationship Id=\"rId" + std::to_string(sheets + 1) + "\" Type=\"";
  text += kOfficeRelationships;
  text += "/styles\" Target=\"styles.xml\"/>";
  text += "<Relationship Id=\"rId" + std::to_string(sheets + 2) + "\" Type=\"";
  text += kOfficeRelationships;
  text += "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  text += "<Relationship Id=\"rId" + std::to_string(sheets + 3) + "\" Type=\"";
  text += kOfficeRelationships;
  text += "/theme\" Target=\"theme/theme1.xml\"/></Relationships>";
  return text;
}

// A cell's style number is the position of its entry in cellXfs, counted from 0, so an entry
// inserted in the middle would restyle the cells that use later numbers. Each entry in turn points
// by position into the fonts and fills.
std::string stylesheet() {
  std::string text = start("<styleSheet xmlns=\"");
  text += kMain;
  // Each count attribute has to follow its list when an item is added. Custom number formats start
  // at 164, since lower ids are kept for built-in ones. Spreadsheet programs reserve the first two
  // fills for none and gray125, so the header's solid fill has to come third, as fill 2.
  text +=
      "\"><numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd h:mm:ss\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd\"/><numFmt numFmtId=\"166\" formatCode=\"[hh]:mm:ss\"/>"
      "</numFmts>"
      // The default font of the theme (its minor font, in its text colour), and the same in bold.
      "<fonts count=\"2\"><font><name val=\"Calibri\"/><family val=\"2\"/><color theme=\"1\"/><sz val=\"11\"/>"
      "<scheme val=\"minor\"/></font><font><name val=\"Calibri\"/><family val=\"2\"/><b val=\"1\"/>"
      "<color theme=\"1\"/><sz val=\"11\"/><scheme val=\"minor\"/></font></fonts>"
      "<fills count=\"3\"><fill><patternFill/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"00EAF2F8\"/></patternFill></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"9\">";
  // plain, header, "#,##0", "#,##0.00", bold, date and time, date, time, duration
  const char* const formats[][3] = {{"0", "0", "0"},   {"0", "1", "2"},  {"3", "0", "0"},
                                    {"4", "0", "0"},   {"0", "1", "0"},  {"164", "0", "0"},
                                    {"165", "0", "0"}, {"21", "0", "0"}, {"166", "0", "0"}};
  // The columns are number format, font and fill. The header row {"0", "1", "2"} thus means
  // general format, bold font and solid fill, while {"21", "0", "0"} uses the built-in time format
  // and needs no numFmt entry. The number of rows must equal the cellXfs count of 9 written above.
  for (const auto& format : formats) {
    text += "<xf numFmtId=\"";
    text += format[0];
    text += "\" fontId=\"";
    text += format[1];
    text += "\" fillId=\"";
    text += format[2];
    text += "\" borderId=\"0\" pivotButton=\"0\" quotePrefix=\"0\" xfId=\"0\"/>";
  }
  text +=
      "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>";
  return text;
}

// The order of the names is the order of the tabs, and the first one is active on opening. Name i
// is tied to sheet file i + 1 through its r:id, so the sheets must be written in this order.
std::string workbook(const std::vector<std::string>& names) {
  std::string text = start("<workbook xmlns=\"");
  text += kMain;
  text += "\" xmlns:r=\"";
  text += kOfficeRelationships;
  text += "\"><workbookPr/><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
  for (size_t i = 0; i < names.size(); ++i) {
    text += "<sheet name=\"";
    // Inserted as it is: a raw quote, ampersand or less-than sign here would break the XML of the
    // whole part.
    text += names[i];
    text += "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  // fullCalcOnLoad makes the spreadsheet program compute formulas when it opens the file, so cells
  // do not depend on stored results.
  text += "</sheets><calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
  return text;
}

// The worksheet schema fixes the order of these elements: sheetPr, dimension, sheetViews,
// sheetFormatPr, cols, sheetData. Dimension and widths come before the rows, so both must be
// settled before the first row is written.
std::string sheet_start(std::string_view dimension, bool frozen, const std::vector<long>& widths) {
  std::string text = start("<worksheet xmlns=\"");
  text += kMain;
  text += "\"><sheetPr><outlinePr summaryBelow=\"1\" summaryRight=\"1\"/><pageSetUpPr/></sheetPr>";
  if (!dimension.empty()) {
    text += "<dimension ref=\"";
    text += dimension;
    text += "\"/>";
  }
  text += "<sheetViews><sheetView workbookViewId=\"0\">";
  // The frozen pane keeps one row on top and starts the scrolling part at A2. The selection then
  // has to name its pane, which the unsplit view does not need.
  if (frozen) {
    text +=
        "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
        "<selection pane=\"bottomLeft\" activeCell=\"A1\" sqref=\"A1\"/>";
  } else {
    text += "<selection activeCell=\"A1\" sqref=\"A1\"/>";
  }
  text += "</sheetView></sheetViews><sheetFormatPr baseColWidth=\"8\" defaultRowHeight=\"15\"/>";
  // The schema wants at least one col inside cols, so without widths the element is left out and
  // columns keep the default width.
  if (!widths.empty()) {
    text += "<cols>";
    // Each column gets its own entry with min equal to max, even when neighbours share a width:
    // widths {12, 30} give column 1 width 12 and column 2 width 30. customWidth marks the width as
    // set explicitly.
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string number = std::to_string(i + 1);
      text += "<col min=\"";
      text += number;
      text += "\" max=\"";
      text += number;
      text += "\" width=\"";
      text += std::to_string(widths[i]);
      text += "\" customWidth=\"1\"/>";
    }
    text += "</cols>";
  }
  text += "<sheetData>";
  return text;
}

// Goes after the last row, or directly after sheet_start for a sheet without rows. The schema
// places page margins after the row data, so they belong here and not in the opening text. The
// view refers to a literal and stays valid for the whole run.
std::string_view sheet_end() {
  return "</sheetData><pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" "
         "footer=\"0.5\"/></worksheet>";
}

}  // namespace tarvik::xlsx::native
