/*
 * Moves a game's folder to another root folder and keeps the recorded place of the game in step
 * with it. move_problem checks the preconditions. move_game writes a journal and then renames the
 * folder when it stays on the same device; otherwise it copies it with Copier, reads the copy back
 * through check_copy, switches the record and removes the old folder. finish_interrupted_move
 * compares the journal with the recorded place and with which folders exist, and it completes or
 * undoes a move that was cut off. The stop_at hook returns early at named steps and leaves the
 * journal and folders as a kill would.
 */
#include "library/game_move.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "data/game_places.h"
#include "install/installed_records.h"
#include "library/game_folder_ops.h"
#include "library/verification.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace {

// Deeper than any game; a folder nested further is not a game folder of ours.
constexpr int kMaxDepth = 128;
// Size of the read buffer, allocated once for each file copied.
constexpr size_t kCopyBuffer = 1 << 20;

// A test's stop: leaves everything as a kill at that moment would.
struct StoppedForTest {};

// For example "/mnt/games/" normalises to an empty file name, so the parent "/mnt/games" is used;
// "/" has no relative path and stays as it is.
fs::path without_trailing_separator(fs::path folder) {
    folder = folder.lexically_normal();
    if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

// symlink_status does not follow links, so a link to a folder is not a real folder; an error also
// gives false.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// An error, such as either path being missing, counts as a different folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// O_NOFOLLOW makes a link in place of a folder fail to open, and the failure is thrown under the
// name shown to the user.
UniqueFd open_folder(int dir, const std::string& name, const std::string& shown) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + shown));
    return fd;
}

void sync_fd(int fd, const std::string& shown) {
    if (::fsync(fd) != 0) throw std::runtime_error(errno_text("sync " + shown));
}

// One copy under way: what it reports and what the check afterwards compares.
class Copier {
  public:
    // total is the expected byte count for the percentage; 0 or less turns percentages off.
    Copier(const MoveOptions& options, const std::string& name, long long total)
        : options_(options), name_(name), total_(total) {}

    // Copies what the open folder `src` holds into the open, empty folder `dst`.
    void copy_folder(int src, int dst, const std::string& rel, int depth) {
        // depth counts levels below the game folder; going over the limit throws, and move_game
        // then removes the whole copy.
        if (depth > kMaxDepth) throw std::runtime_error(rel + " is nested too deeply to move");
        const auto entries = read_folder(src);
        if (!entries) throw std::runtime_error(errno_text("list " + _shown(rel)));
        for (const FolderEntry& entry : *entries) {
            const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW makes a link classify as a link, so the S_ISLNK branch can see
            // it.
            if (::fstatat(src, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                throw std::runtime_error(errno_text("read " + child));
            }
            if (S_ISDIR(st.st_mode)) {
                // The folder is created 0700 and gets its real mode only after it is filled, so a
                // read-only source folder such as 0555 can still be copied into.
                if (::mkdirat(dst, entry.name.c_str(), 0700) != 0) {
                    throw std::runtime_error(errno_text("create " + child));
                }
                const UniqueFd from = open_folder(src, entry.name, child);
                const UniqueFd to = open_folder(dst, entry.name, child);
                copy_folder(from.get(), to.get(), child, depth + 1);
                ::fchmod(to.get(), st.st_mode & 07777);
                // The sync comes after the mode change so both the contents and the mode reach the
                // disk.
                sync_fd(to.get(), child);
            } else if (S_ISREG(st.st_mode)) {
                _copy_file(src, dst, entry.name, child);
            } else if (S_ISLNK(st.st_mode)) {
                // Kept as the link it is: a link in a game folder is never followed.
                std::vector<char> target(PATH_MAX + 1);
                const ssize_t n = ::readlinkat(src, entry.name.c_str(), target.data(), PATH_MAX);
                if (n < 0) throw std::runtime_error(errno_text("read link " + child));
                // readlinkat adds no terminating byte, so one is written after the n bytes read.
                target[static_cast<size_t>(n)] = '\0';
                if (::symlinkat(target.data(), dst, entry.name.c_str()) != 0) {
                    throw std::runtime_error(errno_text("create link " + child));
                }
            } else {
                // Fifos, sockets and devices are skipped with only a log line; they get no digest
                // and are not checked.
                log("Not moving " + child + ": not a file, folder or link");
            }
        }
    }

    // Digests of what was read from the old folder, by path inside the game folder.
    const std::map<std::string, std::string>& digests() const { return digests_; }

  private:
    // An empty rel stands for the game folder itself, which is shown by the game's name.
    std::string _shown(const std::string& rel) const { return rel.empty() ? name_ : rel; }

    void _copy_file(int src, int dst, const std::string& name, const std::string& rel) {
        UniqueFd in = open_regular_file(name, Links::refuse, src);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) throw std::runtime_error(errno_text("read " + rel));
        // O_EXCL with O_NOFOLLOW makes any name already there, a link included, fail the create
        // instead of being written through; 0600 holds until the real mode is set.
        UniqueFd out(::openat(dst, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) throw std::runtime_error(errno_text("create " + rel));
        Md5 md5;
        std::vector<char> buffer(kCopyBuffer);
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(errno_text("read " + rel));
            if (n == 0) break;
            // The digest is taken over the same bytes that are written, so check_copy compares the
            // disk with what the source gave.
            md5.update(buffer.data(), static_cast<size_t>(n));
            write_all(out.get(), buffer.data(), static_cast<size_t>(n), rel);
            _report(n);
        }
        // The execute bits matter: a game's binaries must still start.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
            throw std::runtime_error(errno_text("set the mode of " + rel));
        }
        sync_fd(out.get(), rel);
        out.close(rel);
        // Keys are relative paths joined with "/", the same form manifest_digests produces.
        digests_[rel] = md5.hex_digest();
        // The test stop fires once, after the first whole file; a second file makes the size 2.
        if (options_.stop_at && digests_.size() == 1 &&
            options_.stop_at(MoveStep::first_file_copied)) {
            throw StoppedForTest{};
        }
    }

    void _report(long long bytes) {
        done_ += bytes;
        if (!options_.status || total_ <= 0) return;
        // For example, total 200 MiB with 51 MiB done gives 25; status is called only when the
        // value changes, and a value over 100, from a file that grew, is not shown.
        const int percent = static_cast<int>(done_ * 100 / total_);
        if (percent == shown_percent_ || percent > 100) return;
        shown_percent_ = percent;
        options_.status("Moving " + name_ + ": copying, " + std::to_string(percent) + " %");
    }

    const MoveOptions& options_;
    const std::string name_;
    const long long total_;
    long long done_ = 0;
    int shown_percent_ = -1;
    std::map<std::string, std::string> digests_;
};

// The local manifest's digests by path inside the game folder; none when it has none.
std::map<std::string, std::string> manifest_digests(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    try {
        const Json local = read_local_manifest(folder);
        if (local.is_null()) return digests;
        for (const Json& record : manifest_file_records(local)) {
            const Json md5 = member_or(record, "md5", "");
            // Records with no md5, a non-text md5 or an empty md5 are left out.
            if (!md5.is_string() || md5.get<std::string>().empty()) continue;
            const auto place = manifest_place(record["path"], folder);
            if (!place) continue;
            // The key is made relative to the folder in generic form, so it matches the keys of
            // Copier::digests.
            digests[place->lexically_relative(folder).generic_string()] = md5.get<std::string>();
        }
    } catch (const std::exception& e) {
        // A manifest that cannot be read only costs the note in check_copy; the move goes on.
        log(std::string("Moving without the local manifest's digests: ") + e.what());
    }
    return digests;
}

// Reads every copied file back from the disk and compares it with what was read from the old
// folder. A file the manifest records differently was already so before the move.
void check_copy(const fs::path& to, const std::map<std::string, std::string>& copied,
                const std::map<std::string, std::string>& recorded, const MoveOptions& options,
                const std::string& name) {
    if (options.status) options.status("Moving " + name + ": checking the copy");
    for (const auto& [rel, digest] : copied) {
        const UniqueFd fd = open_regular_file((to / rel).string(), Links::refuse);
        // Dropped from the cache, so the bytes come back from the disk.
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        // A mismatch throws, and move_game then removes the copy and keeps the old folder.
        const std::string now = md5_of_file(fd.get(), rel);
        if (now != digest) {
            throw std::runtime_error("The copy of " + rel + " differs from the original.");
        }
        const auto it = recorded.find(rel);
        // A copy that matches the source but not the manifest is only logged and does not block
        // the move.
        if (it != recorded.end() && it->second != digest) {
            log("Moved " + rel +
                " as it was; it already differed from the game's manifest "
                "(Play or Verify files fetches it again)");
        }
    }
}

void remove_copy(const fs::path& to) {
    const RemoveResult removed = remove_game_folder(to);
    // A copy that cannot be fully removed is only logged, never thrown.
    if (removed.left_behind) log("✗ " + removed.describe(to));
}

}  // namespace

std::optional<std::string> move_problem(const std::string& id, const fs::path& to_root_in) {
    // While a journal exists, no second move can start, whichever game it is for.
    if (move_journal_exists()) {
        return std::string("Another game is being moved. Try again when it has finished.");
    }
    if (auto problem = install_folder_problem(to_root_in)) return problem;
    const fs::path to_root = without_trailing_separator(to_root_in);
    const fs::path from = game_place(id);
    if (!is_real_folder(from)) return "The game's folder " + from.string() + " is missing.";
    // For example, moving a game from "/games" to "/games/" is refused here, because the separator
    // is stripped first.
    if (same_folder(from.parent_path(), to_root)) {
        return "The game is already in " + to_root.string() + ".";
    }
    const fs::path to = to_root / id;
    if (exists_no_follow(to.string())) {
        return to.string() + " already exists. Choose another folder, or remove that one first.";
    }
    std::error_code ec;
    const fs::path real_root = fs::canonical(to_root, ec);
    const fs::path real_from = fs::canonical(from, ec);
    // For example, a game in /games/x cannot go to /games/x/sub, since that root lies within the
    // game folder.
    if (!ec && lies_within(real_root, real_from)) {
        return std::string("A game cannot be moved into its own folder.");
    }
    return std::nullopt;
}

fs::path move_game(const std::string& id, const fs::path& to_root_in, const MoveOptions& options) {
    // The same checks are repeated so that a direct caller gets them as an exception.
    if (auto problem = move_problem(id, to_root_in)) throw std::runtime_error(*problem);
    const fs::path to_root = without_trailing_separator(to_root_in);
    const fs::path from = game_place(id);
    const fs::path to = to_root / id;
    const auto stop = [&options](MoveStep step) {
        return options.stop_at && options.stop_at(step);
    };

    // The download lock of the folder keeps another process's download out meanwhile.
    const UniqueFd folder_lock = try_lock_file(download_lock_file(from).string());
    if (!folder_lock.valid()) {
        throw std::runtime_error(
            "The game's files are being downloaded. Try again when that "
            "has finished.");
    }
    struct stat from_st {};
    struct stat root_st {};
    if (::stat(from.c_str(), &from_st) != 0 || ::stat(to_root.c_str(), &root_st) != 0) {
        throw std::runtime_error(errno_text("Cannot move the game: " + from.string()));
    }
    // The same device selects a rename. The journal is written before anything moves, so an
    // interrupted move can be resolved by finish_interrupted_move.
    MoveJournal journal{id, from, to, from_st.st_dev == root_st.st_dev ? "rename" : "copy"};
    write_move_journal(journal);
    if (stop(MoveStep::journal_written)) return to;

    if (journal.how == "rename") {
        // NOREPLACE: a folder that appeared at the new place meanwhile is never replaced.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            if (stop(MoveStep::renamed)) return to;
            try {
                // The record is switched only after the rename has succeeded.
                set_game_place(id, to);
            } catch (const std::exception& e) {
                // Renamed back, the record is right again; if even that fails, the next start
                // records the new place from the journal.
                if (::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) ==
                    0) {
                    // The journal is removed only when the rename back has worked; otherwise it
                    // stays for the next start.
                    remove_move_journal();
                }
                throw;
            }
            if (stop(MoveStep::switched)) return to;
            remove_move_journal();
            log("✓ Moved " + id + " to " + to.string());
            return to;
        }
        if (errno != EXDEV) {  // a bind mount of one file system also refuses a rename
            // Any other rename failure means nothing moved, so the journal is dropped and the
            // error is thrown.
            const std::string why = errno_text("Cannot move " + from.string());
            remove_move_journal();
            throw std::runtime_error(why);
        }
        // The journal is rewritten as a copy, so recovery after a kill treats the move as a copy.
        journal.how = "copy";
        write_move_journal(journal);
    }

    const std::string name = options.title.empty() ? id : options.title;
    // Only a folder this move made is ever removed again.
    if (::mkdir(to.c_str(), 0700) != 0) {
        // The error text is taken before remove_move_journal, which may change errno.
        const std::string why = errno_text("Cannot create " + to.string());
        remove_move_journal();
        throw std::runtime_error(why);
    }
    try {
        const std::map<std::string, std::string> recorded = manifest_digests(from);
        // An unknown size gives 0, which turns percentages off.
        Copier copier(options, name, folder_size(from).value_or(0));
        {
            const UniqueFd src = open_folder(AT_FDCWD, from.string(), from.string());
            const UniqueFd dst = open_folder(AT_FDCWD, to.string(), to.string());
            copier.copy_folder(src.get(), dst.get(), "", 0);
            ::fchmod(dst.get(), from_st.st_mode & 07777);
            sync_fd(dst.get(), to.string());
            // The root is synced so that the new folder's own entry reaches the disk.
            const UniqueFd root = open_folder(AT_FDCWD, to_root.string(), to_root.string());
            sync_fd(root.get(), to_root.string());
        }
        if (stop(MoveStep::copied)) return to;
        check_copy(to, copier.digests(), recorded, options, name);
        if (stop(MoveStep::verified)) return to;
        // The record is switched only after the check passes; from this point the new folder is
        // the game.
        set_game_place(id, to);
    } catch (const StoppedForTest&) {
        // A test stop keeps the copy and the journal just as they are.
        return to;
    } catch (const std::exception& e) {
        // Not switched: the old folder is the game; the copy goes.
        log(std::string("✗ Move of ") + id + " failed: " + e.what());
        // Only the folder created by mkdir above is removed here, never the old one.
        remove_copy(to);
        remove_move_journal();
        throw std::runtime_error(std::string(e.what()) + "\n\nThe game stays in " +
                                 from.parent_path().string() + ".");
    }
    if (stop(MoveStep::switched)) return to;
    if (options.status) options.status("Moving " + name + ": removing the old folder");
    // Failures removing the old folder are logged, not thrown; the move still counts as done.
    const RemoveResult removed = remove_game_folder(from);
    if (removed.left_behind) log("✗ " + removed.describe(from));
    if (stop(MoveStep::old_removed)) return to;
    remove_move_journal();
    log("✓ Moved " + id + " to " + to.string());
    return to;
}

std::optional<std::string> finish_interrupted_move() {
    if (!move_journal_exists()) return std::nullopt;
    try {
        const std::optional<MoveJournal> journal = read_move_journal();
        if (!journal) {
            // Which folder is whole cannot be told: both stay.
            remove_move_journal();
            return std::string("Ended an unreadable move journal; no folder was removed");
        }
        const MoveJournal& j = *journal;
        const fs::path place = game_place(j.id);
        const bool from_there = is_real_folder(j.from);
        const bool to_there = is_real_folder(j.to);
        std::string line;
        if (place == j.to) {
            // Switched: the copy is whole and checked; the old folder is left over.
            if (from_there) remove_copy(j.from);
            line = "Finished moving " + j.id + " to " + j.to.string();
        } else if (place == j.from && j.how == "rename" && !from_there && to_there) {
            // The rename happened, its record did not.
            set_game_place(j.id, j.to);
            line = "Finished moving " + j.id + " to " + j.to.string();
        } else if (place == j.from && j.how == "copy" && from_there && to_there) {
            // The copy was never switched to: the old folder is the game.
            remove_copy(j.to);
            line = "Undid the unfinished move of " + j.id + "; it stays in " + j.from.string();
        } else {
            line = "Ended the move journal of " + j.id + "; no folder was removed";
        }
        remove_move_journal();
        log(line);
        return line;
    } catch (const std::exception& e) {
        log(std::string("✗ Cannot finish an interrupted move: ") + e.what());
        return std::string("Cannot finish an interrupted move: ") + e.what();
    }
}

}  // namespace orrenta
