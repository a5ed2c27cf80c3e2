#include "data/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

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
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                open_item(first);
                first = false;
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
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            return;
    }
}

}  // namespace

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest digits that read back as the same double, in scientific form: "-1.25e+02".
    char buffer[64];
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
    const int point = exponent + 1;  // digits are 0.d1d2... times 10^point
    const int count = static_cast<int>(digits.size());
    std::string out = sign;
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
    return true;
}

bool is_set(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && !is_absent(*it);
}

Json member_or(const Json& object, const char* key, const Json& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString qtext_of(const Json& value) { return QString::fromStdString(text_of(value)); }

int json_nesting_depth(const std::string& text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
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
                if (deepest > limit) break;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

Json parse_json(const std::string& text) {
    if (json_nesting_depth(text) > kMaxJsonDepth) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels");
    }
    return Json::parse(text);
}

void register_meta_types() {
    qRegisterMetaType<Json>("Json");
    qRegisterMetaType<Json>("orrenta::Json");
    qRegisterMetaType<ConfirmCallback>("ConfirmCallback");
    qRegisterMetaType<ConfirmCallback>("orrenta::ConfirmCallback");
}

}  // namespace orrenta
