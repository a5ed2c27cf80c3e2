/*
 * Turns a game id into its folder, after checking that the id names one folder entry and that the
 * game is not being moved.
 */
#include "service/folder_names.h"

#include <stdexcept>

#include "data/game_places.h"

namespace orrenta {

bool is_safe_folder_name(const Json& id) {
    if (!id.is_string()) return false;
    const std::string& s = id.get_ref<const std::string&>();
    // Refuses a non-string id, an empty name, "." or "..", and any name with a slash or NUL byte,
    // so the name stays one entry inside the games folder.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::filesystem::path game_folder_of(const Json& id) {
    if (!is_safe_folder_name(id)) {
        // A string id is shown quoted, any other JSON as its text.
        throw std::runtime_error("game id " +
                                 (id.is_string() ? "\"" + text_of(id) + "\"" : text_of(id)) +
                                 " is not a valid folder name");
    }
    const std::string name = id.get<std::string>();
    // While its folder moves, the game has no one place: nothing may start, check or remove it.
    if (const auto move = read_move_journal(); move && move->id == name) {
        throw std::runtime_error(name + " is being moved to " + move->to.parent_path().string() +
                                 "; try again when the move has finished");
    }
    return game_place(name);
}

}  // namespace orrenta
