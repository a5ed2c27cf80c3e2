/*
 * Keeps where each game's folder lives and the journal of a folder move, both as JSON files in the
 * data folder. game_place reads the places object under places_mutex and falls back to
 * library/{id} when the id has no entry or its entry fails valid_place. set_game_place checks the
 * folder first, then reads, edits and rewrites the whole file under the same mutex, so two writers
 * in this process cannot drop each other's entries. The journal functions read, write and remove a
 * separate file, and read_move_journal applies the same valid_place check to both ends.
 * install_folder_problem checks a folder the user chose by a stat call and a real write.
 */
#include "data/game_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace {

// Serialises the read-modify-write of game_places.json within the process.
std::mutex places_mutex;

// The file as an object; a missing file is an empty one, an unusable one too (logged).
Json read_places() { return read_json_object_or_empty(game_places_file(), "game_places.json"); }

// A place may only be an absolute, normal path whose last name is the game id: anything else
// in the file (edited by hand, or by another program) could point a delete anywhere.
bool valid_place(const std::string& id, const fs::path& place) {
    // For id "foo": "/games/foo" passes; "/games/../foo" fails because it normalises to "/foo";
    // "/games/foo/" fails because its filename is empty; has_relative_path rejects a bare root.
    return place.is_absolute() && place == place.lexically_normal() && place.filename() == id &&
           place.has_relative_path();
}

}  // namespace

fs::path game_places_file() { return launcher_data_dir() / "game_places.json"; }
fs::path move_journal_file() { return launcher_data_dir() / "game_move.json"; }

fs::path game_place(const std::string& id) {
    const fs::path default_place = library_dir() / id;
    Json places;
    {
        std::lock_guard<std::mutex> lock(places_mutex);
        // Only the read is under the lock; the lookup works on the local copy.
        places = read_places();
    }
    const auto it = places.find(id);
    if (it == places.end()) return default_place;
    // A record that is not a string, or does not pass valid_place, is logged and treated as no
    // record.
    if (it->is_string() && valid_place(id, fs::path(it->get<std::string>()))) {
        return fs::path(it->get<std::string>());
    }
    log("Ignoring the recorded place of " + id + ": not a game folder path");
    return default_place;
}

void set_game_place(const std::string& id, const fs::path& folder) {
    // Normalised before the check, so "/a/./foo" is accepted and stored as "/a/foo".
    const fs::path place = folder.lexically_normal();
    if (!valid_place(id, place)) {
        throw std::runtime_error("not a place for " + id + ": " + folder.string());
    }
    std::lock_guard<std::mutex> lock(places_mutex);
    Json places = read_places();
    // The default place is stored as no entry; when there is already no entry the file is not
    // rewritten at all.
    if (place == (library_dir() / id).lexically_normal()) {
        if (!places.contains(id)) return;
        places.erase(id);
    } else {
        places[id] = place.string();
    }
    write_private_file(game_places_file(), dump_indented(places));
}

void forget_game_place(const std::string& id) {
    try {
        // Passing the default place makes set_game_place erase the entry.
        set_game_place(id, library_dir() / id);
    } catch (const std::exception& e) {
        log("✗ Cannot forget the folder of " + id + ": " + e.what());
    }
}

std::optional<std::string> install_folder_problem(const fs::path& folder) {
    const std::string name = folder.string();
    if (folder.empty() || !folder.is_absolute()) {
        return "Choose a folder by its full path (starting with /).";
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return name + " does not exist.";
        return name + " cannot be opened: " + error_text(errno) + ".";
    }
    if (!S_ISDIR(st.st_mode)) return name + " is a file, not a folder.";
    try {
        // A real file is created and removed, so write permission is tested by the file system
        // itself and not only by the mode bits.
        auto [fd, probe] = create_temporary_beside((folder / ".orrenta-write-test").string(),
                                                   NewFileMode::owner_only);
        fd.reset();
        ::unlink(probe.c_str());
    } catch (const std::exception&) {
        return name + " cannot be written: " + error_text(errno) + ".";
    }
    return std::nullopt;
}

std::optional<MoveJournal> read_move_journal() {
    // The existence check does not follow links, and the read refuses them.
    if (!exists_no_follow(move_journal_file().string())) return std::nullopt;
    try {
        const Json j = read_json_file(move_journal_file(), Links::refuse);
        MoveJournal journal;
        journal.id = j.at("id").get<std::string>();
        journal.from = j.at("from").get<std::string>();
        journal.to = j.at("to").get<std::string>();
        journal.how = j.at("how").get<std::string>();
        // Both ends must end in the journal's own id, and "how" must be one of the two known
        // values; anything else is treated as no journal.
        if (!valid_place(journal.id, journal.from) || !valid_place(journal.id, journal.to) ||
            (journal.how != "rename" && journal.how != "copy")) {
            throw std::runtime_error("not a move of one game folder");
        }
        return journal;
    } catch (const std::exception& e) {
        log(std::string("Ignoring game_move.json: ") + e.what());
        return std::nullopt;
    }
}

bool move_journal_exists() { return exists_no_follow(move_journal_file().string()); }

void write_move_journal(const MoveJournal& journal) {
    Json j = Json::object();
    j["id"] = journal.id;
    j["from"] = journal.from.string();
    j["to"] = journal.to.string();
    j["how"] = journal.how;
    write_private_file(move_journal_file(), dump_indented(j));
}

void remove_move_journal() {
    // A journal already gone is not an error.
    if (::unlink(move_journal_file().c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error(errno_text("remove " + move_journal_file().string()));
    }
}

}  // namespace orrenta
