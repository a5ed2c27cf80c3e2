// Launcher members: starting a game (_launch_game).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "app/launcher.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/launch_options.h"
#include "library/executable_search.h"
#include "library/game_process.h"
#include "library/library_activity.h"
#include "library/running_games.h"
#include "service/file_modes.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

const char* const kWineNotFound =
    "This game is not natively supported on Linux and Wine is not installed.\n\n"
    "Install Wine to run Windows games:\n"
    "  sudo apt install wine   (Debian/Ubuntu)\n"
    "  sudo pacman -S wine     (Arch)";

bool flag(const Json& entry, const char* key) { return is_set(entry, key); }

// Writes the token for the game. Whatever the game left at the name (a link, a hard link, a
// FIFO) is replaced by a fresh 0600 file, never written through or waited on.
void write_handoff_file(const fs::path& game_folder, const std::string& token) {
    write_private_file(game_folder / "auth_token.txt", token);
}

}  // namespace

void Launcher::_launch_game(const QString& install_path, const Json& meta) {
    _launch_game(install_path, meta, _held_token());
}

// Verification thread.
void Launcher::_launch_game(const QString& install_path, const Json& meta,
                            const std::optional<std::string>& token) {
    try {
        const fs::path game_folder = fs::absolute(fs::path(install_path.toStdString()));
        const Json title_json = meta.contains("title") ? meta["title"] : member_or(meta, "id", "");
        const QString title = qtext_of(title_json);
        const std::string id = text_of(member_or(meta, "id", ""));
        // The game's own options are checked before anything is done: a start uses all of
        // them or does not happen.
        UsableLaunchOptions options;
        if (!id.empty()) {
            try {
                options = usable_launch_options(load_launch_options(id));
            } catch (const std::exception& e) {
                _post_box(
                    BoxKind::Warning, QStringLiteral("Launch Options"),
                    QStringLiteral("%1 was not started: its launch options cannot be used.\n\n"
                                   "%2\n\nCorrect them with Launch options… and press "
                                   "Play again.")
                        .arg(title, QString::fromStdString(e.what())));
                return;
            }
        }
        if (token) {
            write_handoff_file(game_folder, *token);
            log("Auth token saved");
        }

        const auto executable = find_executable(game_folder, meta);
        if (!executable) {
            _post_box(
                BoxKind::Warning, QStringLiteral("Launch Error"),
                QStringLiteral("Cannot find a launchable binary or script in the game folder."));
            return;
        }
        chmod_x(*executable);
        log("Launching: " + executable->string());

        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> environment = options.environment;
        if (flag(meta, "linux_supported")) {
            argv = {executable->string()};
        } else {
            const auto wine =
                options.wine.empty() ? find_on_path("wine") : std::optional<fs::path>(options.wine);
            if (!wine) {
                _post_box(BoxKind::Warning, QStringLiteral("Wine Not Found"),
                          QString::fromUtf8(kWineNotFound));
                return;
            }
            argv = {wine->string(), executable->string()};
            log("Launching via Wine: " + executable->string());
            if (!options.wine_prefix.empty()) {
                // The prefix chosen for the game wins over one among its variables.
                environment.erase(
                    std::remove_if(environment.begin(), environment.end(),
                                   [](const auto& v) { return v.first == "WINEPREFIX"; }),
                    environment.end());
                environment.emplace_back("WINEPREFIX", options.wine_prefix.string());
            }
        }
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        if (flag(meta, "no_sandbox")) argv.emplace_back("--no-sandbox");

        // Wine's first start in a prefix prepares it for many seconds before the game shows.
        const fs::path prefix = options.wine_prefix.empty() ? wine_prefix() : options.wine_prefix;
        const bool first_wine_start = !flag(meta, "linux_supported") && !wine_prefix_ready(prefix);
        // Claimed before the fork: two quick Plays verify side by side, and the first game's
        // process is known only once it has started. A game without an id cannot be told
        // from another and is not held back.
        if (!id.empty() && !library_activity->running.begin_start(id)) {
            const QString text = title + QStringLiteral(" is already running");
            _set_status(text);
            log(text.toStdString());
            return;
        }
        pid_t pid = 0;
        try {
            pid = start_detached(argv, executable->parent_path(), environment);
        } catch (...) {
            library_activity->running.end_start(id);
            throw;
        }
        library_activity->running.add(id, pid);
        if (first_wine_start) {
            _set_status(QStringLiteral("Preparing Wine for the first start..."));
        } else {
            _set_status(QStringLiteral("Launched ") + title);
        }
        // Queued on the window: dropped when it has gone meanwhile.
        QMetaObject::invokeMethod(
            this,
            [this, first_wine_start, id, title, prefix] {
                if (first_wine_start) library_activity->preparing_wine = {id, title, prefix};
                _show_running_games();
            },
            Qt::QueuedConnection);
    } catch (const std::exception& e) {
        _post_box(BoxKind::Critical, QStringLiteral("Launch Failed"),
                  QString::fromStdString(e.what()));
    }
}

}  // namespace orrenta
