// Moving an installed game's folder to another folder, safe against a kill at any moment.
//
// Before the first change on disk a journal (game_move.json in the data folder) names both
// places; the record in game_places.json is switched in one rename, and the old folder is
// removed only after that. So at every moment the record names a whole copy, and the next
// start (finish_interrupted_move) either removes the old folder (record switched) or the
// unfinished copy (not switched): the only copy is never deleted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orrenta {

namespace fs = std::filesystem;

// The moments a kill may fall between, in the order a move passes them.
enum class MoveStep {
    journal_written,    // the journal names both places; nothing else has changed
    first_file_copied,  // copy: the new folder holds part of the game
    copied,             // copy: every file is there, not yet read back
    verified,           // copy: every file read back and checked
    renamed,            // rename: the folder has its new name, the record still the old one
    switched,           // the record names the new place; the old folder is still there
    old_removed,        // the old folder is gone; only the journal is left
};

struct MoveOptions {
    // The game's title, for the status texts (the id when empty).
    std::string title;
    // Status texts for the user ("Copying Nebula: 40 %"). Called on the moving thread.
    std::function<void(const std::string&)> status;
    // Tests: true ends the move at that moment, leaving everything as a kill there would.
    std::function<bool(MoveStep)> stop_at;
};

// Why the game `id` (a safe folder name) cannot go to `to_root`/{id}, as a sentence for the
// user, or nothing: the target folder unusable, the game already there, a game folder of
// that name already in the target, the target inside the game's own folder, the game's
// folder missing, or another move under way.
std::optional<std::string> move_problem(const std::string& id, const fs::path& to_root);

// Moves the folder of `id` to `to_root`/{id} and returns the new folder. Within one file
// system one rename; across two a copy of every file (links as links), each file synced and
// read back, its digest compared with what was read from the old folder, and with the local
// manifest's record where it has one (a file that already differed is kept as it was and
// logged: Play repairs it). Then the record switches and the old folder goes. Any thread but
// never two at once. Throws std::runtime_error with the user's text; a move that fails before
// the switch removes its copy and leaves the game where it was.
fs::path move_game(const std::string& id, const fs::path& to_root, const MoveOptions& options = {});

// At start, before anything uses a game folder: finishes a move whose record was switched
// (removes the old folder) or undoes one whose record was not (removes the unfinished copy;
// a completed rename is recorded instead). A line for the log, or nothing without a journal.
std::optional<std::string> finish_interrupted_move();

}  // namespace orrenta
