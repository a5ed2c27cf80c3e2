/*
 * Builds, writes and removes freedesktop desktop entries for games. shortcut_file_name maps an id
 * to a file name, and desktop_entry_text escapes the title, icon and launcher link into entry text
 * ending in a mark line. write_shortcut and remove_shortcuts touch a file only when it is absent
 * or is_our_shortcut finds that mark for the same id. desktop_folder reads the xdg-user-dirs file,
 * and applications_folder follows XDG_DATA_HOME.
 */
#include "library/shortcuts.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "data/paths.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Cap on the id bytes kept in a file name; a cut name always gets the hash appended.
constexpr size_t kMaxIdInName = 100;
constexpr size_t kMaxShortcutBytes = 64 * 1024;
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

// Written as a whole line at the end of each entry; is_our_shortcut matches only that whole line.
const char kMarkKey[] = "X-Orrenta-Game-Id=";

bool plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A string value of a desktop entry: backslash and line ends escaped, other control
// characters made blanks.
std::string entry_string(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // The unsigned cast lets bytes 0x80 and above, as in UTF-8 titles, pass through
                // even where char is signed.
                out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
    }
    return out;
}

// One argument of Exec: quoted, with " ` $ \ escaped inside the quotes and % doubled for the
// field codes; then escaped as a string value (so a backslash becomes four).
std::string exec_argument(const std::string& argument) {
    // Traced for the argument a"b%: the quoting gives "a\"b%%", and entry_string then doubles the
    // backslash, giving "a\\"b%%".
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return entry_string(quoted);
}

bool has_control(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string mark_line(const std::string& game_id) { return kMarkKey + entry_string(game_id); }

// True when the regular file at `path` (a link is not followed) is a shortcut of `game_id`.
bool is_our_shortcut(const fs::path& path, const std::string& game_id) {
    try {
        const std::string text = read_regular_file(path.string(), kMaxShortcutBytes);
        // The leading newline lets a mark on the first line match. The trailing one stops the mark
        // for id "ab" from matching a file marked "abc".
        return ("\n" + text).find("\n" + mark_line(game_id) + "\n") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path env_folder(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    // Only absolute values are taken; an unset, empty or relative value gives the fallback.
    if (value != nullptr && *value == '/') return fs::path(value);
    return fallback;
}

}  // namespace

std::string shortcut_file_name(const std::string& game_id) {
    std::string name;
    bool changed = false;
    for (const char c : game_id) {
        if (plain_name_char(c)) {
            name += c;
        } else {
            name += '_';
            changed = true;
        }
    }
    if (name.size() > kMaxIdInName) {
        name.resize(kMaxIdInName);
        changed = true;
    }
    // "." and ".." alone would be hidden names; a hash keeps them apart from "_" and "__".
    if (name.empty() || name[0] == '.') changed = true;
    // The hash is of the whole original id. So "a b" becomes "a_b-" plus 12 hex digits, while
    // "a_b" stays plain, and the two never collide.
    if (changed) name += "-" + fnv1a_hex(game_id).substr(0, 12);
    return "orrenta-games-" + name + ".desktop";
}

std::string desktop_entry_text(const std::string& game_id, const std::string& title,
                               const std::string& icon) {
    // The empty id is refused too, along with ids holding control characters.
    if (game_id.empty() || has_control(game_id)) {
        throw std::runtime_error("this game's id cannot be written into a shortcut");
    }
    const std::string name = title.empty() ? game_id : title;
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + entry_string(name) + "\n";
    text += "Comment=" + entry_string("Play " + name + " with Orrenta Games") + "\n";
    text += "Exec=orrenta-games " + exec_argument("orrenta://store/play/" + game_id) + "\n";
    text += "Icon=" + entry_string(icon.empty() ? std::string("applications-games") : icon) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Game;\n";
    text += mark_line(game_id) + "\n";
    return text;
}

fs::path desktop_folder() {
    const fs::path home = home_dir();
    const fs::path config = env_folder("XDG_CONFIG_HOME", home / ".config");
    try {
        // The shell-style file xdg-user-dirs writes; only its two forms of value are taken.
        const std::string text = read_regular_file((config / "user-dirs.dirs").string(),
                                                   kMaxUserDirsBytes, Links::follow);
        const std::string key = "XDG_DESKTOP_DIR=\"";
        size_t at = 0;
        while ((at = text.find(key, at)) != std::string::npos) {
            // The key counts only at a line start, so a commented-out "# XDG_DESKTOP_DIR" is
            // skipped. at moves past the key in either case, so the search goes on.
            const bool line_start = at == 0 || text[at - 1] == '\n';
            const size_t begin = at + key.size();
            const size_t end = text.find('"', begin);
            at = begin;
            if (!line_start || end == std::string::npos) continue;
            const std::string value = text.substr(begin, end - begin);
            // "$HOME/Schreibtisch" becomes the home folder joined with "Schreibtisch".
            if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
            if (value == "$HOME") return home;
            // An absolute value with no variables is taken as it stands. Any other form is passed
            // over in favour of a later line.
            if (!value.empty() && value[0] == '/' && value.find('$') == std::string::npos) {
                return fs::path(value);
            }
        }
    } catch (const std::exception&) {
        // No such file: the usual place.
    }
    // Reached when the file cannot be read or holds no usable value.
    return home / "Desktop";
}

fs::path applications_folder() {
    return env_folder("XDG_DATA_HOME", home_dir() / ".local" / "share") / "applications";
}

fs::path write_shortcut(const fs::path& folder, const std::string& game_id,
                        const std::string& title, const std::string& icon, bool executable) {
    const std::string text = desktop_entry_text(game_id, title, icon);
    fs::create_directories(folder);
    const fs::path file = folder / shortcut_file_name(game_id);
    std::error_code ec;
    // symlink_status makes a dangling link count as present. is_our_shortcut refuses links, so any
    // link here stops the write.
    if (fs::exists(fs::symlink_status(file, ec)) && !is_our_shortcut(file, game_id)) {
        throw std::runtime_error(file.string() +
                                 " already exists and is not a shortcut of this "
                                 "game; it was left as it is");
    }
    replace_file(file.string(), text, NewFileMode::usual);
    // The mode is set after the content is in place; a failure throws, but the file stays written.
    if (executable && ::chmod(file.c_str(), 0755) != 0) {
        throw std::runtime_error(errno_text("chmod " + file.string()));
    }
    log("Shortcut written: " + file.string());
    return file;
}

std::vector<fs::path> remove_shortcuts(const std::string& game_id) {
    std::vector<fs::path> removed;
    for (const fs::path& folder : {desktop_folder(), applications_folder()}) {
        const fs::path file = folder / shortcut_file_name(game_id);
        // A missing or foreign file reads as not ours, so it is passed over silently.
        if (!is_our_shortcut(file, game_id)) continue;
        std::error_code ec;
        // remove returns false without an error when the file has already gone; only a real error
        // is logged.
        if (fs::remove(file, ec)) {
            log("Shortcut removed: " + file.string());
            removed.push_back(file);
        } else if (ec) {
            log("✗ Cannot remove shortcut " + file.string() + ": " + ec.message());
        }
    }
    return removed;
}

}  // namespace orrenta
