// The JSON reader of every outside document: it refuses deep nesting before parsing, reads what
// the library's own parser reads, and what it accepts survives the launcher's own layouts
// unchanged.
#include "fuzz/fuzz_support.h"

namespace {

int depth_of(const orrenta::Json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orrenta;
    const std::string text = fuzz::text_of_input(data, size);
    const auto value = fuzz::json_of_input(text);
    // The reader's own parser (slow on wide objects) agrees on what is JSON and on its value,
    // member order and repeated keys included.
    if (!value) {
        fuzz::require(json_nesting_depth(text) > kMaxJsonDepth || !Json::accept(text));
        return 0;
    }
    fuzz::require(Json::parse(text) == *value);
    fuzz::require(depth_of(*value) <= kMaxJsonDepth);
    fuzz::require(json_nesting_depth(text) <= kMaxJsonDepth);
    const Json copy = *value;  // copies recurse once per level
    const auto indented = fuzz::json_of_input(dump_indented(copy));
    fuzz::require(indented && *indented == *value);
    const auto one_line = fuzz::json_of_input(dump_one_line(copy));
    fuzz::require(one_line && *one_line == *value);
    return 0;
}
