// JSON values that keep member order, and the two text layouts the launcher writes.
#pragma once

#include <QMetaType>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace orrenta {

using Json = nlohmann::ordered_json;

// Indented layout of every file that safe_write_json writes: two spaces per level,
// "{}"/"[]" in place, ASCII only (\u escapes in lower-case hex), no final newline, members
// in the order held. NaN and infinities are written as null.
std::string dump_indented(const Json& value);

// One-line layout of the sign-in files: ", " between members, ": " after keys.
std::string dump_one_line(const Json& value);

// A double as the shortest text that reads back as the same value, always with a fraction
// or an exponent: 10.0, 9.99, 1000000000000000.0, 1e+16, 0.0001, 1e-05, -0.0.
std::string float_text(double value);

// A JSON number as written in files and texts: whole numbers in decimal digits, floating
// numbers as float_text. Other values as text_of.
std::string number_text(const Json& number);

// A key is missing when the object lacks it; a value is absent when missing, null, false, 0,
// "", [] or {}.
bool is_absent(const Json& value);
bool is_set(const Json& object, const char* key);

// The member, or `fallback` when `object` is not an object or lacks the key.
Json member_or(const Json& object, const char* key, const Json& fallback);

// Text of a value for display: strings as they are, null as "", anything else as compact JSON.
std::string text_of(const Json& value);
QString qtext_of(const Json& value);

// Deepest nesting of arrays and objects that any document the launcher reads may have.
constexpr int kMaxJsonDepth = 256;

// Nesting depth of the arrays and objects in `text`, counting brackets outside strings; stops
// counting once it passes `limit`. A cheap bound for text that the reader has not seen yet.
int json_nesting_depth(const std::string& text, int limit = kMaxJsonDepth);

// Parses text; throws nlohmann::json::exception with the reader's message, or
// std::runtime_error when the text nests deeper than kMaxJsonDepth (the reader and the
// copies of its values recurse once per level, so an outside document must not choose that).
Json parse_json(const std::string& text);

// Makes the types that queued signals carry (Json, ConfirmCallback) usable; call once per
// process. Here rather than beside the window because the core's tests need it too.
void register_meta_types();

}  // namespace orrenta

Q_DECLARE_METATYPE(orrenta::Json)
