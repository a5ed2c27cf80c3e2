// The whole-number reading of sizes, their sums and the price text, over any JSON value and
// over the input taken as the text of a size.
#include <cerrno>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "service/prices.h"
#include "service/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orrenta;
    const std::string text = fuzz::text_of_input(data, size);

    // As text: what the reading accepts is what strtoll reads, all of it.
    if (const auto n = read_whole_number(Json(text)); n && !text.empty()) {
        errno = 0;
        char* end = nullptr;
        const long long reference = std::strtoll(text.c_str(), &end, 10);
        fuzz::require(errno == 0 && reference == *n);
    }

    if (const auto value = fuzz::json_of_input(text)) {
        (void)read_whole_number(*value);
        (void)price_text(*value);
        (void)price_of(Json{{"price", *value}});
        const Json downloads = Json::array({{{"size", *value}}, {{"size", *value}}});
        (void)calculate_total_download_size(downloads);
        if (value->is_number()) (void)format_bytes(value->get<double>());
    }
    return 0;
}
