// Which game ids may become folders, and the game folder of one.
#pragma once

#include <filesystem>

#include "data/json.h"

namespace orrenta {

// A game id may become a folder name: non-empty text, not "." or "..", no "/" or NUL.
bool is_safe_folder_name(const Json& id);

// The folder of the game with a safe id: where game_places.json puts it, else LIBRARY_DIR
// joined with the id. Play, Verify files, Uninstall, the installed size and every update
// find a game through here. Throws std::runtime_error for an unsafe id, and while the game's
// folder is being moved.
std::filesystem::path game_folder_of(const Json& id);

}  // namespace orrenta
