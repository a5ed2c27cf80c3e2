#include "data/json.h"

namespace orrenta {

namespace {

std::string scalar_text(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_one_line(const Json& value, std::string& out) {
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += scalar_text(Json(it.key()));
            out += ": ";
            write_one_line(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_one_line(element, out);
        }
        out += ']';
    } else {
        out += scalar_text(value);
    }
}

}  // namespace

std::string dump_indented(const Json& value) {
    return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string dump_one_line(const Json& value) {
    std::string out;
    write_one_line(value, out);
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

Json parse_json(const std::string& text) { return Json::parse(text); }

void register_meta_types() {
    qRegisterMetaType<Json>("Json");
    qRegisterMetaType<Json>("orrenta::Json");
    qRegisterMetaType<ConfirmCallback>("ConfirmCallback");
    qRegisterMetaType<ConfirmCallback>("orrenta::ConfirmCallback");
}

}  // namespace orrenta
