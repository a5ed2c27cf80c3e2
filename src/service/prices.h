// A game entry's price.
#pragma once

#include <string>

#include "data/json.h"

namespace orrenta {

// A price as the JSON number it is: 5 -> "5", 9.99 -> "9.99", 10.0 -> "10.0",
// 1e2 -> "100.0", 1e16 -> "1e+16", 0.00001 -> "1e-05".
std::string price_text(const Json& price);

// The price (missing -> 0) as a number; not a number -> 0.
double price_of(const Json& entry);

}  // namespace orrenta
