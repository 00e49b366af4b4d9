// Marketplace links (storefront, product and seller pages), seller country codes and times.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

Ref amazon_product_url(XlsxState& state, PyObject* value, PyObject* row);
Ref amazon_seller_url(XlsxState& state, PyObject* value, PyObject* row);
Ref seller_nation(XlsxState& state, PyObject* value);

// Timestamps (times.cpp).
Ref date_millis(XlsxState& state, PyObject* value);
// `module` gives the time tables, looked up as module attributes.
Ref keyword_reverse_updated_time(XlsxState& state, PyObject* module, PyObject* value, PyObject* site);

// _amazon_domain, _amazon_product_url, _amazon_seller_url, _seller_nation (NULL-terminated, for
// PyModule_AddFunctions); time_methods has _timezone_for_site, _date_millis and
// _keyword_reverse_updated_time.
extern PyMethodDef marketplace_methods[];
extern PyMethodDef time_methods[];

}  // namespace tarvik::xlsx
