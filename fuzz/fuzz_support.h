// Shared pieces of the fuzz targets: the input as text and as a JSON value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "data/json.h"

namespace orrenta::fuzz {

inline std::string text_of_input(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input read as JSON the way the launcher reads outside documents, or nothing.
inline std::optional<Json> json_of_input(const std::string& text) {
    try {
        return parse_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A broken invariant is a finding: stop at once so the fuzzer keeps the input.
inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace orrenta::fuzz
