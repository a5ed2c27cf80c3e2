// Where each installed game lives, and the journal of a game folder being moved.
//
// A game lives in the data folder's library/{id} unless game_places.json (data folder, mode
// 0600, replaced whole through one rename) names another folder for it. That file, not the
// installed-games database, holds the place: the database keeps the members other tools and
// older versions read. Any thread; writers are serialised within the process (one launcher
// runs per data folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orrenta {

std::filesystem::path game_places_file();   // in the data folder
std::filesystem::path move_journal_file();  // in the data folder

// The folder of game `id` (a safe folder name): its recorded place, else library/{id}. A
// record that is not an absolute, normal path ending in {id} counts as no record (logged).
std::filesystem::path game_place(const std::string& id);

// Records `folder` as the place of `id`; the default place drops the record. Throws
// std::runtime_error; the file is then unchanged.
void set_game_place(const std::string& id, const std::filesystem::path& folder);

// Drops the record of `id` (an uninstalled game); logs a failure instead of throwing.
void forget_game_place(const std::string& id);

// Why `folder` cannot take games (does not exist, is not a folder, cannot be written, is not
// absolute), as a sentence for the user; nothing when it can. Writes and removes one probe
// file, so a read-only file system or an access list counts as well as the mode bits.
std::optional<std::string> install_folder_problem(const std::filesystem::path& folder);

// A move of a game folder under way: written before the first change on disk and removed
// after the last, so a start after a kill knows what to finish or undo.
struct MoveJournal {
    std::string id;
    std::filesystem::path from;
    std::filesystem::path to;
    // "rename" within one file system, "copy" across two.
    std::string how;
};

// The journal, or nothing when there is none; an unreadable or malformed one is logged and
// reads as nothing (it is then removed by remove_move_journal at the next start).
std::optional<MoveJournal> read_move_journal();
bool move_journal_exists();
void write_move_journal(const MoveJournal& journal);  // throws std::runtime_error
void remove_move_journal();                           // throws std::runtime_error

}  // namespace orrenta
