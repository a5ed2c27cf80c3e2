/*
 * Reads and prints an entry's price; a missing or non-numeric price reads as 0.
 */
#include "service/prices.h"

namespace orrenta {

std::string price_text(const Json& price) { return number_text(price); }

double price_of(const Json& entry) {
    const Json price = member_or(entry, "price", 0);
    return price.is_number() ? price.get<double>() : 0.0;
}

}  // namespace orrenta
