// List and label formatting: a JSON object as "key:value" lines, joined category, ASIN and mixed
// lists, code lists translated through a label table, percentages, search-result ranks and bid
// ranges with currency labels.
#include "seller_sprite/export/values/formatters.hpp"

#include <string>
#include <string_view>

#include "common/args.hpp"
#include "seller_sprite/export/values/values.hpp"

namespace tarvik::xlsx {
namespace {

using support::is_true;
using support::Parts;

// Gives a pointer the caller does not own: code that returns it wraps it in Ref::borrow first.
// object_lines also uses it as the separator that joins its pieces with nothing between them.
PyObject* empty_text(XlsxState& state) { return TARVIK_NAME_IN(state, ""); }

// ---------------------------------------------------------------------------------------------
// Reading JSON text exactly as json.loads does

// The scanner of a default json.JSONDecoder (the one json.loads uses), one per module object.
PyObject* json_scanner(XlsxState& state) {
  return TARVIK_CACHED_IN(state, [&] {
    // Runs on the first use for this module object; later calls reuse the kept scan_once.
    // JSONDecoder.decode is bypassed, so the work it does around the scanner, skipping white space
    // and refusing trailing data, falls to decode_json.
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref decoder_type = get_attr(json.get(), TARVIK_NAME_IN(state, "JSONDecoder"));
    Ref decoder = Ref::steal(PyObject_CallNoArgs(decoder_type.get()));
    return get_attr(decoder.get(), TARVIK_NAME_IN(state, "scan_once"));
  });
}

// The white space json.loads skips around a document.
Py_ssize_t skip_json_space(PyObject* text, Py_ssize_t index) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  while (index < length) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, index);
    // Just these four characters count as JSON white space. Another Unicode space, such as U+00A0,
    // stops the loop, and the text then fails to decode.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++index;
  }
  return index;
}

// json.loads(text); an empty Ref when the text is not one JSON document (json.loads would raise
// ValueError: a syntax error, data after the document, a leading byte-order mark, an integer
// beyond the host's digit limit). Other errors (deep nesting) propagate.
Ref decode_json(XlsxState& state, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  // The length test must come first, because PyUnicode_READ_CHAR needs an index inside the string.
  if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return {};
  PyObject* scan_once = json_scanner(state);
  // scan_once expects a value to begin exactly at the index it is given, so leading white space is
  // stepped over first: two spaces before a brace give a start of 2.
  Ref start = Ref::steal(PyLong_FromSsize_t(skip_json_space(text, 0)));
  PyObject* arguments[] = {text, start.get()};
  Ref scanned = Ref::steal_or_null(PyObject_Vectorcall(scan_once, arguments, 2, nullptr));
  if (!scanned) {
    // StopIteration is how the scanner says that no value begins at the index, as with an empty
    // text; syntax errors arrive as JSONDecodeError, a ValueError. The error is cleared because
    // the caller treats an empty Ref as an ordinary answer.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return {};
    }
    throw_error_set();
  }
  // The shape is checked here because PyTuple_GET_ITEM below checks neither type nor size.
  if (!PyTuple_Check(scanned.get()) || PyTuple_GET_SIZE(scanned.get()) != 2) {
    raise(PyExc_TypeError, "the JSON scanner returned something other than (value, end)");
  }
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned.get(), 1));
  // -1 is both a possible integer and the conversion's error mark, so only a pending exception
  // tells them apart.
  if (end == -1 && PyErr_Occurred()) throw_error_set();
  // Only white space may follow the value. {"a":1} plus one space has length 8: the scan ends at
  // 7, the skip reaches 8 and the text is accepted. With an x in place of the space the skip stays
  // at 7 and the text is refused. A negative end is ruled out first, since it would index before
  // the string's data.
  if (end < 0 || skip_json_space(text, end) != length) return {};
  // The result needs its own reference, because the tuple is released on return. JSON null comes
  // back as None in a non-empty Ref, so it stays distinct from a failed decode.
  return Ref::borrow(PyTuple_GET_ITEM(scanned.get(), 0));
}

// "key:value" lines of a dictionary's entries, in its order, joined by line feeds.
Ref object_lines(XlsxState& state, PyObject* mapping, bool decoded) {
  // Keys, colons, values and line feeds are gathered separately and joined once at the end: {"a":
  // 1, "b": 2} becomes a:1, a line feed, then b:2.
  Ref pieces = Ref::steal(PyList_New(0));
  auto add_line = [&](PyObject* key, PyObject* value) {
    // The line feed goes in front of every entry but the first, so the text neither starts nor
    // ends with one.
    if (PyList_GET_SIZE(pieces.get()) > 0) check_status(PyList_Append(pieces.get(), TARVIK_NAME_IN(state, "\n")));
    Ref key_text = text_form(key);
    check_status(PyList_Append(pieces.get(), key_text.get()));
    check_status(PyList_Append(pieces.get(), TARVIK_NAME_IN(state, ":")));
    // Values take their str() form, not JSON: true shows as True, null as None, and a nested
    // object as Python prints a dict.
    Ref value_text = text_form(value);
    check_status(PyList_Append(pieces.get(), value_text.get()));
  };
  if (decoded) {
    // A dictionary just read from JSON: only plain values, nothing else can reach it.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &position, &key, &value)) {
      // PyDict_Next lends its key and value without a reference, so both are held while their text
      // is made.
      Ref held_key = Ref::borrow(key);
      Ref held_value = Ref::borrow(value);
      add_line(held_key.get(), held_value.get());
    }
  } else {
    // Going through the items method respects a dict subclass that overrides it, which PyDict_Next
    // would ignore.
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, TARVIK_NAME_IN(state, "items")));
    for_each_item(items.get(), [&](PyObject* item) {
      auto [key, value] = support::unpack_pair(item);
      add_line(key.get(), value.get());
    });
  }
  return Ref::steal(PyUnicode_Join(empty_text(state), pieces.get()));
}

// Text forms of the truthy `key` of each dictionary item of a list, joined by `separator`. An item
// is kept by the truthiness of its field, so a field whose text is empty gives an empty part.
Ref join_item_field(XlsxState& state, PyObject* value, PyObject* key, PyObject* separator) {
  // Anything but a list, a tuple included, gives the empty text rather than an error.
  if (!PyList_Check(value)) return Ref::borrow(empty_text(state));
  Parts parts;
  for_each_item(value, [&](PyObject* item) {
    // Items that are not dictionaries are skipped and leave no empty part behind.
    if (!PyDict_Check(item)) return;
    Ref field = mapping_get(item, key);
    if (is_true(field.get())) parts.keep(text_form(field.get()));
  });
  return parts.join(separator);
}

// `format(x, '.2f')` followed by an ASCII suffix.
Ref fixed2_with(double value, std::string_view suffix) {
  // The returned buffer belongs to this function and must go back through PyMem_Free.
  char* digits = PyOS_double_to_string(value, 'f', 2, 0, nullptr);
  if (digits == nullptr) throw_error_set();
  std::string_view text(digits);
  char buffer[64];
  Ref result;
  // Ordinary amounts fit the stack buffer. A value such as 1e300 has over 300 digits before the
  // point and takes the other branch.
  if (text.size() + suffix.size() <= sizeof(buffer)) {
    text.copy(buffer, text.size());
    suffix.copy(buffer + text.size(), suffix.size());
    // steal_or_null puts off the failure check until the digits have been freed.
    result =
        Ref::steal_or_null(PyUnicode_FromStringAndSize(buffer, static_cast<Py_ssize_t>(text.size() + suffix.size())));
  } else {
    // The %s format reads up to a terminating NUL, which a string_view does not promise, so the
    // suffix is copied into a std::string.
    result = Ref::steal_or_null(PyUnicode_FromFormat("%s%s", digits, std::string(suffix).c_str()));
  }
  PyMem_Free(digits);
  if (!result) throw_error_set();
  return result;
}

PyObject* no_rank_text(XlsxState& state) { return TARVIK_NAME_IN(state, "前3页无排名"); }

// ---------------------------------------------------------------------------------------------
// Entry points

template <Ref (*Operation)(XlsxState&, PyObject*)>
PyObject* one_value(PyObject* module, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    // Built on each call because the name is a run-time argument; the two-argument entry points
    // have fixed names and keep a constexpr signature.
    const Signature<1> signature{name, {arg("value")}};
    auto [value] = signature.parse(args, nargs, kwnames);
    return Operation(state, value);
  });
}

// The name handed to the signature is separate from the one in formatter_methods, so renaming an
// entry point means changing both. The same holds for the wrappers below.
PyObject* py_json_object_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<json_object_lines>(module, "_json_object_lines", args, nargs, kwnames);
}
PyObject* py_departments_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<departments_join>(module, "_departments_join", args, nargs, kwnames);
}
PyObject* py_asin_list(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<asin_list>(module, "_asin_list", args, nargs, kwnames);
}
PyObject* py_list_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<list_join>(module, "_list_join", args, nargs, kwnames);
}
PyObject* py_percentage(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<percentage>(module, "_percentage", args, nargs, kwnames);
}
PyObject* py_rank_page(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<rank_page>(module, "_rank_page", args, nargs, kwnames);
}
PyObject* py_rank_position(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_value<rank_position>(module, "_rank_position", args, nargs, kwnames);
}

PyObject* py_enum_list_join(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    static constexpr Signature<2> signature{"_enum_list_join", {arg("value"), arg("labels", Kind::Dict)}};
    auto [value, labels] = signature.parse(args, nargs, kwnames);
    return enum_list_join(state, value, labels);
  });
}

PyObject* py_bid_range(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_module(module, [&](XlsxState& state) {
    // `site` is positional-or-keyword: the dispatcher passes it by name, a host may pass it either way.
    static constexpr Signature<2> signature{"_bid_range", {arg("row", Kind::Dict), arg("site", Kind::Str)}};
    auto [row, site] = signature.parse(args, nargs, kwnames);
    return bid_range(state, module, row, site);
  });
}

}  // namespace

// Text that decodes to an object is laid out as lines, and text that does not decode comes back
// unchanged. A dictionary passed directly skips the decoding.
Ref json_object_lines(XlsxState& state, PyObject* value) {
  if (is_blank(value)) return Ref::borrow(empty_text(state));
  if (PyUnicode_Check(value)) {
    Ref decoded = decode_json(state, value);
    if (!decoded) return Ref::borrow(value);
    // Other JSON values are returned decoded, not as their text: "12" gives the integer 12 and
    // "null" gives None.
    if (!PyDict_Check(decoded.get())) return decoded;
    return object_lines(state, decoded.get(), true);
  }
  if (!PyDict_Check(value)) return Ref::borrow(value);
  return object_lines(state, value, false);
}

// Order and duplicates are kept: labels A, B and A give A&B&A.
Ref departments_join(XlsxState& state, PyObject* value) {
  return join_item_field(state, value, TARVIK_NAME_IN(state, "label"), TARVIK_NAME_IN(state, "&"));
}

Ref asin_list(XlsxState& state, PyObject* value) {
  return join_item_field(state, value, TARVIK_NAME_IN(state, "asin"), TARVIK_NAME_IN(state, ","));
}

Ref list_join(XlsxState& state, PyObject* value) {
  if (!PyList_Check(value)) {
    // A lone value that is not a list is shown by str(), even a dictionary; the field search and
    // JSON text below apply only to list items.
    if (is_blank(value)) return Ref::borrow(empty_text(state));
    return text_form(value);
  }
  Parts parts;
  for_each_item(value, [&](PyObject* item) {
    if (PyUnicode_Check(item)) {
      // add drops empty strings, so "a", "" and "b" join to a/b without a doubled slash.
      parts.add(item);
    } else if (PyDict_Check(item)) {
      // The order is a priority: the first truthy field wins. An empty label with the name N gives
      // N.
      for (PyObject* key : {TARVIK_NAME_IN(state, "label"), TARVIK_NAME_IN(state, "name"),
                            TARVIK_NAME_IN(state, "code"), TARVIK_NAME_IN(state, "value")}) {
        Ref field = mapping_get(item, key);
        if (is_true(field.get())) {
          parts.add(text_form(field.get()));
          // Leaves the lambda for this item only; the loop goes on with the next one.
          return;
        }
      }
      // Reached when none of the four fields is truthy, so the item still shows: {"value": 0}
      // appears as that JSON text instead of vanishing.
      parts.add(json_text(state, item));
    } else if (item != Py_None) {
      // None is left out, while zero and False are kept as 0 and False.
      parts.add(text_form(item));
    }
  });
  return parts.join(TARVIK_NAME_IN(state, "/"));
}

Ref enum_list_join(XlsxState& state, PyObject* value, PyObject* labels) {
  // Checked here as well as in the Python signature, because C++ callers reach this function
  // directly.
  require_kind(labels, "labels", Kind::Dict);
  if (is_blank(value)) return Ref::borrow(empty_text(state));
  Parts parts;
  auto add_label = [&](PyObject* item) {
    // Labels are looked up by text, so the table needs str keys: the code 1 finds the entry "1".
    // None inside a list is looked up as "None", not skipped as list_join does.
    Ref key = text_form(item);
    PyObject* label = nullptr;
    // PyDict_GetItemRef gives 0 for a missing key and 1 with a new reference for a found one. A
    // code without a label is shown as its own text.
    if (check_status(PyDict_GetItemRef(labels, key.get(), &label)) == 0) {
      parts.add(key);
    } else {
      // Takes over the reference from the lookup. The label is not converted, so one that is not a
      // str makes the final join raise TypeError.
      parts.add(Ref::steal(label));
    }
  };
  if (PyList_Check(value)) {
    for_each_item(value, add_label);
  } else {
    add_label(value);
  }
  return parts.join(TARVIK_NAME_IN(state, "/"));
}

Ref percentage(XlsxState& state, PyObject* value) {
  // Must precede to_real, which would raise for None or an empty string. Zero is not blank and
  // gives 0.00%.
  if (is_blank(value)) return Ref::borrow(empty_text(state));
  // The ratio is scaled before rounding: 0.1234 becomes 12.34%. Numeric text is accepted too,
  // while other text raises the error of float().
  return fixed2_with(to_real(value) * 100.0, "%");
}

Ref rank_page(XlsxState& state, PyObject* value) {
  if (!PyDict_Check(value)) return Ref::borrow(empty_text(state));
  Ref page = mapping_get(value, TARVIK_NAME_IN(state, "page"));
  Ref index = mapping_get(value, TARVIK_NAME_IN(state, "index"));
  Ref page_size = mapping_get(value, TARVIK_NAME_IN(state, "pageSize"));
  // Without a page nothing is shown, even when the index and page size are present.
  if (is_blank(page.get())) return Ref::borrow(empty_text(state));
  Ref page_text = text_form(page.get());
  // The index and page size appear only together; if either is blank, page 2 shows as 第2页.
  if (is_blank(index.get()) || is_blank(page_size.get())) {
    return concat({TARVIK_NAME_IN(state, "第"), page_text.get(), TARVIK_NAME_IN(state, "页")});
  }
  Ref index_text = text_form(index.get());
  Ref size_text = text_form(page_size.get());
  // Page 2, index 5 and page size 48 give 第2页,5/48.
  return concat({TARVIK_NAME_IN(state, "第"), page_text.get(), TARVIK_NAME_IN(state, "页,"), index_text.get(),
                 TARVIK_NAME_IN(state, "/"), size_text.get()});
}

// A position is returned as the object it is, not as text, so a number stays a number and a
// position of 0 is kept.
Ref rank_position(XlsxState& state, PyObject* value) {
  if (PyDict_Check(value)) {
    Ref position = mapping_get(value, TARVIK_NAME_IN(state, "position"));
    if (is_blank(position.get())) return Ref::borrow(no_rank_text(state));
    return position;
  }
  if (is_blank(value)) return Ref::borrow(no_rank_text(state));
  return Ref::borrow(value);
}

Ref bid_range(XlsxState& state, PyObject* module, PyObject* row, PyObject* site) {
  require_kind(row, "row", Kind::Dict);
  require_kind(site, "site", Kind::Str);
  Ref low = dict_get(row, TARVIK_NAME_IN(state, "bidMin"));
  Ref high = dict_get(row, TARVIK_NAME_IN(state, "bidMax"));
  // One missing bound is enough for the dash, and currency_label is then not called. A bound of 0
  // is not blank and shows as 0.00.
  if (is_blank(low.get()) || is_blank(high.get())) return Ref::borrow(TARVIK_NAME_IN(state, "-"));
  Ref label = currency_text(state, module, site);
  Ref low_text = fixed2_with(to_real(low.get()), "");
  Ref high_text = fixed2_with(to_real(high.get()), "");
  // The label is fetched once and put before both amounts: with the label $, 0.5 and 1.25 give
  // $0.50-$1.25.
  return concat({label.get(), low_text.get(), TARVIK_NAME_IN(state, "-"), label.get(), high_text.get()});
}

// The flags must match the wrappers' parameters (argument array, count, keyword names). In each
// doc string the part before the -- line is what Python reads as the signature, so it should
// follow the names given to arg().
PyMethodDef formatter_methods[] = {
    {"_json_object_lines", as_cfunction(py_json_object_lines), METH_FASTCALL | METH_KEYWORDS,
     "_json_object_lines(value)\n--\n\n将 JSON 对象（或其文本）逐项显示为“键:值”行；其他值原样返回。"},
    {"_departments_join", as_cfunction(py_departments_join), METH_FASTCALL | METH_KEYWORDS,
     "_departments_join(value)\n--\n\n用 & 连接类目列表中的 label。"},
    {"_asin_list", as_cfunction(py_asin_list), METH_FASTCALL | METH_KEYWORDS,
     "_asin_list(value)\n--\n\n用逗号连接列表中的 asin。"},
    {"_list_join", as_cfunction(py_list_join), METH_FASTCALL | METH_KEYWORDS,
     "_list_join(value)\n--\n\n用 / 连接列表各项的显示文本。"},
    {"_enum_list_join", as_cfunction(py_enum_list_join), METH_FASTCALL | METH_KEYWORDS,
     "_enum_list_join(value, labels)\n--\n\n按标签表翻译代码并用 / 连接。"},
    {"_percentage", as_cfunction(py_percentage), METH_FASTCALL | METH_KEYWORDS,
     "_percentage(value)\n--\n\n将比例显示为保留两位小数的百分数。"},
    {"_rank_page", as_cfunction(py_rank_page), METH_FASTCALL | METH_KEYWORDS,
     "_rank_page(value)\n--\n\n将排名显示为“第N页,序号/每页数量”。"},
    {"_rank_position", as_cfunction(py_rank_position), METH_FASTCALL | METH_KEYWORDS,
     "_rank_position(value)\n--\n\n返回排名位置；无排名时为“前3页无排名”。"},
    {"_bid_range", as_cfunction(py_bid_range), METH_FASTCALL | METH_KEYWORDS,
     "_bid_range(row, site)\n--\n\n返回带货币符号的竞价区间；缺少上下限时为 -。"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarvik::xlsx
