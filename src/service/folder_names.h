// Which game ids may become folders, and the game folder of one.
#pragma once

#include <filesystem>

#include "data/json.h"

namespace orrenta {

// A game id may become a folder name: non-empty text, not "." or "..", no "/" or NUL.
bool is_safe_folder_name(const Json& id);

// LIBRARY_DIR joined with a safe id; throws std::runtime_error for an unsafe one.
std::filesystem::path game_folder_of(const Json& id);

}  // namespace orrenta
