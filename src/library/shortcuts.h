// Shortcuts to a game: freedesktop desktop entries on the desktop and in the application menu
// that start the game through the launcher's own link. Files are named from the game id alone
// and carry a mark of their own, so only our shortcuts are ever replaced or removed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orrenta {

// "orrenta-games-<id>.desktop" for an id of letters, digits, '-', '_' and '.'; any other id
// has those other bytes as '_' and a hash of the whole id appended, so two ids never share a
// file; long ids are cut.
std::string shortcut_file_name(const std::string& game_id);

// The desktop entry that starts `orrenta-games orrenta://store/play/{game_id}`, named `title`
// (the id when empty), with `icon` (an absolute path; the desktop's game icon when empty).
// Throws std::runtime_error for an id with control characters, which no entry can carry.
std::string desktop_entry_text(const std::string& game_id, const std::string& title,
                               const std::string& icon);

// The desktop folder: XDG_DESKTOP_DIR of the user's user-dirs.dirs, else $HOME/Desktop.
std::filesystem::path desktop_folder();
// The application menu's folder: $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::filesystem::path applications_folder();

// Writes the entry into `folder` (made when missing), replacing the earlier shortcut of the
// game through one rename; `executable` for the desktop, whose file managers start only
// executable entries. Returns the file. Throws std::runtime_error, also when a file of that
// name is not one of ours.
std::filesystem::path write_shortcut(const std::filesystem::path& folder,
                                     const std::string& game_id, const std::string& title,
                                     const std::string& icon, bool executable);

// Removes the game's shortcuts from the desktop and the application menu; files of that name
// that are not ours stay. Returns the removed files; never throws.
std::vector<std::filesystem::path> remove_shortcuts(const std::string& game_id);

}  // namespace orrenta
