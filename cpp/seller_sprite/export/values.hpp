// The export's value layer: the host's own semantics for blank and numeric tests, text forms,
// conversion to a real, two-decimal amounts and compact JSON text.
#pragma once

#include <initializer_list>
#include "seller_sprite/export/state.hpp"

#include "common/names.hpp"

namespace tarvik::xlsx {

// None, or equal to "" (zero, False, blanks and empty containers are not blank).
bool is_blank(PyObject* value);

// float(value) succeeds; TypeError/ValueError mean "not a number", any other error propagates
// (OverflowError for an int too large for a double).
bool is_number(PyObject* value);

// float(value) as a C double; the host's errors propagate.
double to_real(PyObject* value);

// str(value): a str is itself (exact strings are returned without a copy).
Ref text_form(PyObject* value);

// format(x, '.2f'): ties to even on the stored value, "-0.00" kept.
Ref fixed2(double value);

// json.dumps(value, ensure_ascii=False), through one encoder kept for the process.
Ref json_text(XlsxState& state, PyObject* value);

// str(module.currency_label(site)), looked up on the module at each use so a host may rebind it.
Ref currency_text(XlsxState& state, PyObject* module, PyObject* site);

// Concatenates str objects (all must be exact str).
Ref concat(std::initializer_list<PyObject*> parts);

}  // namespace tarvik::xlsx
