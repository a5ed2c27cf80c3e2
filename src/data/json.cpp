/*
 * Writes Json values as text in its own layout and number format, and parses text into an ordered
 * Json. write_value serves both dump_indented (indent 2) and dump_one_line (indent -1);
 * string_text escapes strings, and number_text with float_text formats numbers. parse_json first
 * bounds nesting depth by a character scan, then drives OrderedBuilder as a SAX handler, which
 * keeps a stack of open containers and a pointer to the member whose value comes next. is_absent,
 * is_set, member_or and text_of are small queries over values, and register_meta_types makes Json
 * and ConfirmCallback known to Qt's meta-type system.
 */
#include "data/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/confirm_callback.h"

namespace orrenta {

namespace {

std::string string_text(const std::string& text) {
    // ASCII only: every character outside space..tilde escaped, \u escapes in lower-case hex,
    // surrogate pairs above U+FFFF; bytes that are not UTF-8 become U+FFFD.
    return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// indent < 0: one line with ", " between items; otherwise one item per line.
void write_value(const Json& value, int indent, int level, std::string& out) {
    // Example with indent 2: {"a":[1]} becomes "{", newline, two spaces, "\"a\": [", newline, four
    // spaces, "1", newline, two spaces, "]", newline, "}". With indent -1 it becomes {"a": [1]}.
    const bool multi_line = indent >= 0;
    auto open_item = [&](bool first) {
        if (multi_line) {
            out += first ? "\n" : ",\n";
            out.append(static_cast<size_t>((level + 1) * indent), ' ');
        } else if (!first) {
            out += ", ";
        }
    };
    auto close_container = [&](char close) {
        if (multi_line) {
            out += '\n';
            out.append(static_cast<size_t>(level * indent), ' ');
        }
        out += close;
    };
    switch (value.type()) {
        case Json::value_t::object: {
            // Empty containers are written closed, with no line break between the brackets.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                open_item(first);
                first = false;
                // Keys go through the same escaping as string values.
                out += string_text(it.key());
                out += ": ";
                write_value(it.value(), indent, level + 1, out);
            }
            close_container('}');
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                open_item(first);
                first = false;
                write_value(element, indent, level + 1, out);
            }
            close_container(']');
            return;
        }
        case Json::value_t::string:
            out += string_text(value.get_ref<const std::string&>());
            return;
        case Json::value_t::number_float:
            // NaN and infinities have no JSON form; null keeps the file readable.
            out += std::isfinite(value.get<double>()) ? number_text(value) : "null";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            out += number_text(value);
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
        // Discarded and binary values have no JSON text of their own and are written as null.
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            return;
    }
}

// Builds the value the reader's own DOM parser would build, but finds each new member's key
// through a hash index once an object has grown past a few members: ordered_json's object
// looks keys up in its list, which made a document of n members cost n * n / 2 comparisons.
// A repeated key keeps the place of its first appearance and the value of its last, as the
// reader's own parser does.
class OrderedBuilder {
  public:
    // The builder fills `root` in place; the caller's value is the result.
    explicit OrderedBuilder(Json& root) : root_(root) {}

    bool null() { return _add(nullptr); }
    bool boolean(bool value) { return _add(value); }
    bool number_integer(Json::number_integer_t value) { return _add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return _add(value); }
    bool string(Json::string_t& value) { return _add(std::move(value)); }
    bool binary(Json::binary_t& value) { return _add(std::move(value)); }

    // The new object is placed first, then pushed as open with no index yet.
    bool start_object(std::size_t) {
        open_.push_back({_place(Json::value_t::object), nullptr});
        return true;
    }
    bool key(Json::string_t& key) {
        Open& open = open_.back();
        auto& members = open.value->get_ref<Json::object_t&>();
        // Below kIndexFrom members a linear scan finds a repeated key; member_ then points at the
        // existing value, so the later value overwrites it in its first position.
        if (!open.index && members.size() < kIndexFrom) {
            for (auto& member : members) {
                if (member.first == key) {
                    member_ = &member.second;
                    return true;
                }
            }
            members.emplace_back(std::move(key), nullptr);
            member_ = &members.back().second;
            // The index is built once, when the 16th distinct member is appended, and used for
            // every key after that.
            if (members.size() == kIndexFrom) open.index = _make_index(members);
            return true;
        }
        // The candidate goes in last; the index answers whether an earlier member has its key.
        members.emplace_back(std::move(key), nullptr);
        // KeyEqual compares the keys at two positions, so the insert fails when an earlier member
        // has the same key; the just-appended candidate is then removed and member_ points at that
        // earlier member.
        const auto found = open.index->insert(members.size() - 1);
        if (found.second) {
            member_ = &members.back().second;
        } else {
            members.pop_back();
            member_ = &members.begin()[*found.first].second;
        }
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back({_place(Json::value_t::array), nullptr});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Rethrowing makes a malformed text leave parse_json as the library's parse exception, not
        // as a partial value.
        throw error;
    }

  private:
    // Members hashed by their position; the object's storage stays put while it is open.
    // (ordered_map's operator[] takes a key, hence begin()[i].)
    struct KeyHash {
        const Json::object_t* members;
        std::size_t operator()(std::size_t i) const {
            return std::hash<std::string>()(members->begin()[i].first);
        }
    };
    struct KeyEqual {
        const Json::object_t* members;
        bool operator()(std::size_t a, std::size_t b) const {
            return members->begin()[a].first == members->begin()[b].first;
        }
    };
    using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;
    struct Open {
        Json* value;
        std::unique_ptr<Index> index;  // from kIndexFrom members on
    };
    // Below this a scan is cheaper than hashing, and most objects stay below it.
    static constexpr std::size_t kIndexFrom = 16;

    static std::unique_ptr<Index> _make_index(const Json::object_t& members) {
        auto index =
            std::make_unique<Index>(members.size() * 2, KeyHash{&members}, KeyEqual{&members});
        for (std::size_t i = 0; i < members.size(); ++i) index->insert(i);
        return index;
    }

    // Puts a new value where the parser is: the root, the end of the open array, or the
    // member whose key was just read.
    template <class Value>
    Json* _place(Value&& value) {
        // With nothing open, the value is the document itself.
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }
    template <class Value>
    bool _add(Value&& value) {
        _place(std::forward<Value>(value));
        return true;
    }

    Json& root_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
};

}  // namespace

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest digits that read back as the same double, in scientific form: "-1.25e+02".
    char buffer[64];
    // to_chars with no precision gives the shortest digits that read back as the same double.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string sci(buffer, result.ptr);
    const size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // Worked example: 1234.5 gives "1.2345e+03", digits "12345", exponent 3, point 4, and the last
    // branch gives "1234.5".
    const int point = exponent + 1;  // digits are 0.d1d2... times 10^point
    const int count = static_cast<int>(digits.size());
    std::string out = sign;
    // Decimal form is used for point -3 to 16: 1e-05 (point -4) and 1e+17 (point 18) stay
    // scientific, while 0.001 (point -2) becomes "0.001".
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) out += "." + digits.substr(1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                      exponent < 0 ? -exponent : exponent);
        out += exp_text;
    } else if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= count) {
        // 100.0 gives digits "1" and point 3, so zeros are padded to "100" and ".0" keeps it
        // reading as a float.
        out += digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." +
               digits.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string number_text(const Json& number) {
    switch (number.type()) {
        case Json::value_t::number_integer:
            return std::to_string(number.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(number.get<std::uint64_t>());
        case Json::value_t::number_float:
            return float_text(number.get<double>());
        default:
            // A value that is not a number falls back to text_of.
            return text_of(number);
    }
}

std::string dump_indented(const Json& value) {
    std::string out;
    write_value(value, 2, 0, out);
    return out;
}

std::string dump_one_line(const Json& value) {
    std::string out;
    write_value(value, -1, 0, out);
    return out;
}

// Null, false, zero, the empty string and empty containers all count as absent.
bool is_absent(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return value.empty();
    }
    // Reached only for a type the switch does not name.
    return true;
}

bool is_set(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && !is_absent(*it);
}

// Returns a copy of the member, or of `fallback` when `object` is not an object or lacks the key.
Json member_or(const Json& object, const char* key, const Json& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

std::string text_of(const Json& value) {
    // Strings come out without quotes and null as an empty string; anything else is dumped on one
    // line, with invalid UTF-8 replaced.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString qtext_of(const Json& value) { return QString::fromStdString(text_of(value)); }

int json_nesting_depth(const std::string& text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    // Brackets inside strings are ignored; a backslash skips the next character so \" does not end
    // a string. Example: [["x]"]] yields 2.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                // The scan stops once the depth passes `limit`, so the result is then limit + 1,
                // not the true depth.
                if (deepest > limit) break;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

Json parse_json(const std::string& text) {
    // Too-deep text is rejected before any parsing starts.
    if (json_nesting_depth(text) > kMaxJsonDepth) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels");
    }
    Json value;
    OrderedBuilder builder(value);
    Json::sax_parse(text, &builder);
    return value;
}

void register_meta_types() {
    // Each type is registered under its plain and its namespaced name, so a queued signal argument
    // spelled either way is known to Qt.
    qRegisterMetaType<Json>("Json");
    qRegisterMetaType<Json>("orrenta::Json");
    qRegisterMetaType<ConfirmCallback>("ConfirmCallback");
    qRegisterMetaType<ConfirmCallback>("orrenta::ConfirmCallback");
}

}  // namespace orrenta
