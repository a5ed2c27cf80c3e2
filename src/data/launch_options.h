// Per-game launch options: extra arguments, environment variables and, for Windows games, the
// Wine program and prefix. Kept as the user typed them in launch_options.json in the data
// folder (mode 0600, replaced whole through one rename) and read into a start by
// usable_launch_options, which refuses the whole set rather than use part of it.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orrenta {

// The options of one game as typed; every member empty means "as without options".
struct LaunchOptions {
    std::string arguments;    // one line, split as a shell splits words (split_arguments)
    std::string environment;  // NAME=value lines (parse_environment)
    std::string wine;         // absolute path of the Wine program; empty: "wine" on PATH
    std::string wine_prefix;  // absolute path of the prefix; empty: Wine's own choice

    bool empty() const {
        return arguments.empty() && environment.empty() && wine.empty() && wine_prefix.empty();
    }
    bool operator==(const LaunchOptions& other) const;
};

// What a bad option is; what() is the text for the user ("Arguments: the ' quote ...").
struct LaunchOptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bounds of what the options may hold.
inline constexpr size_t kMaxOptionTextBytes = 16 * 1024;
inline constexpr size_t kMaxArguments = 256;

// Splits `text` into words as a POSIX shell does, without running one or expanding anything:
// blanks separate words; '...' keeps everything literally; "..." keeps everything except that
// a backslash before " \ $ ` or a line end escapes it; outside quotes a backslash keeps the
// next character; a backslash before a line end joins the lines. Unquoted characters that a
// shell would act on ($ ` | ; & < > ( )) are refused, so nothing silently means something else
// than it would in a terminal. Throws LaunchOptionError naming the fault.
std::vector<std::string> split_arguments(const std::string& text);

// Reads NAME=value lines: blank lines and lines starting with '#' are skipped; a name is
// letters, digits and '_', not starting with a digit; the value is everything after the first
// '=', as it is. A name given twice, a line without '=' or with a NUL is refused with its line
// number. Throws LaunchOptionError.
std::vector<std::pair<std::string, std::string>> parse_environment(const std::string& text);

// Options checked for a start: the words, the variables, and the Wine program and prefix
// (empty when not set).
struct UsableLaunchOptions {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path wine;
    std::filesystem::path wine_prefix;
};

// Checks every option now (the Wine program must be an executable file; the prefix an
// absolute path that is a folder when it exists): the whole set, or LaunchOptionError.
UsableLaunchOptions usable_launch_options(const LaunchOptions& options);

std::filesystem::path launch_options_file();  // in the data folder

// The options of `game_id`; empty options when it has none. Any thread. Throws
// std::runtime_error naming the file when it is there but cannot be read or is not ours: a
// start never goes ahead without options the user gave.
LaunchOptions load_launch_options(const std::string& game_id);

// Stores `options` for `game_id` (empty options remove its entry), keeping the other games'
// options; under a lock of its own between launchers. A file that cannot be read is moved
// aside (launch_options.json.corrupt) with a log line, so new options can always be stored.
// Throws std::runtime_error.
void save_launch_options(const std::string& game_id, const LaunchOptions& options);

}  // namespace orrenta
