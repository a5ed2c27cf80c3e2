/*
 * Turns per-game option texts into checked values and keeps them in one JSON object keyed by game
 * id. split_arguments and parse_environment parse the typed text after check_size.
 * usable_launch_options runs both and then checks the Wine paths against the file system, stopping
 * at the first fault. load_launch_options and save_launch_options both read through
 * read_all_options. The save holds a lock between processes from that read until
 * write_private_file has replaced the file, and it moves an unreadable file aside and starts from
 * an empty object.
 */
#include "data/launch_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Options of every game together stay small; a larger file is not ours.
constexpr size_t kMaxFileBytes = 4u << 20;

// A newline is a blank like any other, so a text of several lines splits as one line does, unless
// a backslash joins the lines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters a shell would act on when unquoted.
bool is_shell_syntax(char c) {
    switch (c) {
        case '$':
        case '`':
        case '|':
        case ';':
        case '&':
        case '<':
        case '>':
        case '(':
        case ')':
            return true;
        default:
            return false;
    }
}

// Runs before any parsing, with `what` as the start of the message, for example "Arguments: holds
// a NUL character" for a text containing a zero byte.
void check_size(const std::string& text, const char* what) {
    if (text.size() > kMaxOptionTextBytes) {
        throw LaunchOptionError(std::string(what) + ": longer than " +
                                std::to_string(kMaxOptionTextBytes) + " bytes");
    }
    if (text.find('\0') != std::string::npos) {
        throw LaunchOptionError(std::string(what) + ": holds a NUL character");
    }
}

// Stores the four texts as typed rather than the parsed words, so loading gives back exactly what
// the user entered. The key names must match the text_member calls in load_launch_options.
Json options_json(const LaunchOptions& options) {
    return Json{{"arguments", options.arguments},
                {"environment", options.environment},
                {"wine", options.wine},
                {"wine_prefix", options.wine_prefix}};
}

// A missing key or a value that is not a string reads as "", so an entry edited by hand with a
// wrong type loads as unset instead of throwing.
std::string text_member(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The whole file as an object; empty when missing. Throws when it is there but unusable, so a
// save never replaces options that could not be read.
Json read_all_options() {
    // A missing file, checked without following a link, is an empty object. For a file that is
    // present, read_regular_file is bounded by kMaxFileBytes, and parse_json throws on bad text.
    if (!exists_no_follow(launch_options_file().string())) return Json::object();
    Json all = parse_json(read_regular_file(launch_options_file().string(), kMaxFileBytes));
    if (!all.is_object()) throw std::runtime_error("launch_options.json is not a JSON object");
    return all;
}

}  // namespace

// Compares the typed texts, so two sets that split into the same words but differ in spacing are
// unequal.
bool LaunchOptions::operator==(const LaunchOptions& other) const {
    return arguments == other.arguments && environment == other.environment && wine == other.wine &&
           wine_prefix == other.wine_prefix;
}

std::vector<std::string> split_arguments(const std::string& text) {
    check_size(text, "Arguments");
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // "" makes a word although it adds no character
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        // A blank ends a word only if one was started, so a run of blanks produces no empty words.
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\\') {
            if (i + 1 == n) throw LaunchOptionError("Arguments: a lone \\ at the end");
            ++i;
            if (text[i] != '\n') {
                word += text[i];
                in_word = true;
            }
        } else if (c == '\'') {
            // Single quotes allow no escapes, so 'a\b' gives a\b. Setting i to the closing quote
            // lets the loop's ++i step past it.
            const size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                throw LaunchOptionError("Arguments: the ' quote opened at character " +
                                        std::to_string(i + 1) + " is not closed");
            }
            word.append(text, i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == '"') {
            const size_t open = i;
            bool closed = false;
            for (++i; i < n; ++i) {
                if (text[i] == '"') {
                    closed = true;
                    break;
                }
                // Only these five characters are escaped inside double quotes. Before any other
                // character the backslash is kept, so "a\n" gives a, a backslash and n, while
                // "a\"b" gives a"b.
                if (text[i] == '\\' && i + 1 < n &&
                    (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' ||
                     text[i + 1] == '`' || text[i + 1] == '\n')) {
                    ++i;
                    if (text[i] != '\n') word += text[i];
                } else {
                    word += text[i];
                }
            }
            if (!closed) {
                throw LaunchOptionError("Arguments: the \" quote opened at character " +
                                        std::to_string(open + 1) + " is not closed");
            }
            in_word = true;
        } else if (is_shell_syntax(c)) {
            throw LaunchOptionError(std::string("Arguments: ") + c + " at character " +
                                    std::to_string(i + 1) +
                                    " would mean something to a shell; put it in quotes to pass "
                                    "it as it is");
        } else {
            word += c;
            in_word = true;
        }
        // Checked on every character, so a text full of short words stops as soon as the count
        // passes kMaxArguments. The check after the loop covers the last word, which is pushed
        // there.
        if (words.size() > kMaxArguments) {
            throw LaunchOptionError("Arguments: more than " + std::to_string(kMaxArguments) +
                                    " words");
        }
    }
    if (in_word) words.push_back(std::move(word));
    if (words.size() > kMaxArguments) {
        throw LaunchOptionError("Arguments: more than " + std::to_string(kMaxArguments) + " words");
    }
    return words;
}

std::vector<std::pair<std::string, std::string>> parse_environment(const std::string& text) {
    check_size(text, "Environment");
    std::vector<std::pair<std::string, std::string>> variables;
    std::set<std::string> names;
    size_t start = 0;
    // The condition start <= size also visits the text after the last newline, even when that text
    // is empty. For example, "A=1\n" yields the lines "A=1" and "", and the empty one is skipped.
    // number counts from 1 for the messages.
    for (int number = 1; start <= text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Accepts CRLF line ends by dropping one trailing carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "Environment, line " + std::to_string(number) + ": ";
        // A '#' only marks a comment in the first column, so "  #x" goes on to the '=' check and
        // is refused.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw LaunchOptionError(where + "no = in \"" + line + "\" (write NAME=value)");
        }
        // The name is everything before the first '=', so " A=1" and "A =1" are refused. The value
        // keeps spaces and later '=' signs, so "A=b=c" sets A to "b=c".
        const std::string name = line.substr(0, equals);
        const bool valid = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                           name.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_") == std::string::npos;
        if (!valid) {
            throw LaunchOptionError(where + "\"" + name +
                                    "\" is not a variable name (letters, digits and _, not "
                                    "starting with a digit)");
        }
        // A repeated name is refused rather than letting the later line win.
        if (!names.insert(name).second) throw LaunchOptionError(where + name + " is set twice");
        variables.emplace_back(name, line.substr(equals + 1));
    }
    return variables;
}

UsableLaunchOptions usable_launch_options(const LaunchOptions& options) {
    UsableLaunchOptions usable;
    usable.arguments = split_arguments(options.arguments);
    usable.environment = parse_environment(options.environment);
    // An unset Wine program or prefix stays an empty path in the result.
    if (!options.wine.empty()) {
        check_size(options.wine, "Wine program");
        const fs::path wine(options.wine);
        struct stat st {};
        if (!wine.is_absolute()) {
            throw LaunchOptionError("Wine program: give the full path (starting with /)");
        }
        // stat follows a symbolic link, so a link to an executable regular file is accepted.
        // access tests execute permission for the calling process.
        if (::stat(wine.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(wine.c_str(), X_OK) != 0) {
            throw LaunchOptionError("Wine program: " + options.wine + " is not an executable file");
        }
        usable.wine = wine;
    }
    if (!options.wine_prefix.empty()) {
        check_size(options.wine_prefix, "Wine prefix");
        const fs::path prefix(options.wine_prefix);
        if (!prefix.is_absolute()) {
            throw LaunchOptionError("Wine prefix: give the full path (starting with /)");
        }
        std::error_code ec;
        const fs::file_status status = fs::status(prefix, ec);
        // A prefix that does not exist yet passes, and so does one whose status cannot be read,
        // since the error leaves a status that exists() rejects. Only an existing path that is not
        // a folder is refused.
        if (fs::exists(status) && !fs::is_directory(status)) {
            throw LaunchOptionError("Wine prefix: " + options.wine_prefix + " is not a folder");
        }
        usable.wine_prefix = prefix;
    }
    return usable;
}

fs::path launch_options_file() { return launcher_data_dir() / "launch_options.json"; }

LaunchOptions load_launch_options(const std::string& game_id) {
    LaunchOptions options;
    Json all;
    try {
        all = read_all_options();
    } catch (const std::exception& e) {
        // Unlike a save, a load never moves the file aside. It fails with the file's path, so the
        // start does not go ahead.
        throw std::runtime_error("cannot read " + launch_options_file().string() + ": " + e.what());
    }
    const auto it = all.find(game_id);
    // A game with no entry, or with an entry that is not an object, gets all-empty options.
    if (it == all.end() || !it->is_object()) return options;
    options.arguments = text_member(*it, "arguments");
    options.environment = text_member(*it, "environment");
    options.wine = text_member(*it, "wine");
    options.wine_prefix = text_member(*it, "wine_prefix");
    return options;
}

void save_launch_options(const std::string& game_id, const LaunchOptions& options) {
    const fs::path file = launch_options_file();
    // Taken before the read and held until the file is replaced, so two launchers saving different
    // games each keep the other's entry.
    const UniqueFd lock = take_lock({file.string() + ".lock",
                                     "Waiting for another Orrenta Games process to save launch "
                                     "options...",
                                     "Another Orrenta Games process is saving launch options"});
    Json all;
    try {
        all = read_all_options();
    } catch (const std::exception& e) {
        const fs::path aside = file.string() + ".corrupt";
        log(std::string("Moving unreadable launch options aside to ") + aside.string() + ": " +
            e.what());
        // The rename replaces any earlier .corrupt file. If it throws, the save stops with nothing
        // written.
        fs::rename(file, aside);
        all = Json::object();
    }
    if (options.empty()) {
        // Erasing an absent key changes nothing, so the file only holds games that have an option
        // set.
        all.erase(game_id);
    } else {
        all[game_id] = options_json(options);
    }
    write_private_file(file, dump_indented(all));
}

}  // namespace orrenta
