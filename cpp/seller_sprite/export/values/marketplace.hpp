// Marketplace links (storefront, product and seller pages) and seller country codes.
#pragma once

#include "common/names.hpp"
#include "seller_sprite/export/state.hpp"

namespace tarvik::xlsx {

// The storefront's host of a row (exactly a dict): by its station, else its marketId; the US one
// when neither names a storefront.
Ref amazon_domain(XlsxState& state, PyObject* row);
Ref amazon_product_url(XlsxState& state, PyObject* value, PyObject* row);
Ref amazon_seller_url(XlsxState& state, PyObject* value, PyObject* row);
Ref seller_nation(XlsxState& state, PyObject* value);

}  // namespace tarvik::xlsx
