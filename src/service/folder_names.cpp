#include "service/folder_names.h"

#include <stdexcept>

#include "data/paths.h"

namespace orrenta {

bool is_safe_folder_name(const Json& id) {
    if (!id.is_string()) return false;
    const std::string& s = id.get_ref<const std::string&>();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::filesystem::path game_folder_of(const Json& id) {
    if (!is_safe_folder_name(id)) {
        throw std::runtime_error("game id " +
                                 (id.is_string() ? "\"" + text_of(id) + "\"" : text_of(id)) +
                                 " is not a valid folder name");
    }
    return library_dir() / id.get<std::string>();
}

}  // namespace orrenta
