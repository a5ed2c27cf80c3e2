// orrenta-devstore: a local stand-in for the store service, its Firebase lookup and the
// payment page, serving sample games. Loopback only; everything lives in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"

namespace httplib {
class Server;
}

namespace orrenta::devstore {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8765;              // 0: the kernel picks one
    std::string port_file;        // the chosen port is written here when set
    std::string demo_token_file;  // a token of the demo account is written here when set
    std::string state_file;       // accounts, sign-ins and versions kept across runs
    std::string sample_game;      // path of the orrenta-sample-game binary
    std::string windows_game;     // path of orrenta-windows-sample-game.exe; a stub without it
    std::string firebase_key = "devstore-local-firebase-web-api-key-001";
    uint64_t large_bytes = 200ull << 20;  // size of the large game's data file
    double large_rate_mib = 48;           // throttle of the large file, MiB/s (0: none)
    bool no_sizes = false;                // manifests without sizes: installs skip the question
    bool quiet = false;
};

// Random lower-case hex text of 2 * bytes digits (OpenSSL's generator).
std::string random_hex(size_t bytes);

std::string sha256_hex(const std::string& data);

// Writes through a temporary name, so that a reader never sees half a file.
bool write_file(const std::string& path, const std::string& text, unsigned mode);

// Deterministic pseudo-random bytes: block `index` of 64 KiB of the stream `seed`.
constexpr size_t kBlockSize = 64 * 1024;
void generated_block(uint64_t seed, uint64_t index, char* out);

// A tiny 32-bit Windows console program (returns at once): served as the Windows game when
// the real one was not built.
std::string windows_stub_exe();

// One file of a game version: fixed bytes, or a generated stream with a lazily known md5.
struct GameFile {
    std::string path;
    uint64_t size = 0;
    std::shared_ptr<const std::string> bytes;  // null for generated content
    uint64_t seed = 0;                         // generated content
    std::shared_future<std::string> md5;
    bool executable = false;
};

struct GameVersion {
    std::string version;
    std::vector<GameFile> files;
};

// Where a game's manifest and files are served.
enum class FileOrigin {
    SecondOriginBase,   // manifest under the base; files on the second origin via base_url
    BaseWithUrls,       // manifest and files under the base; every record names its url
    SecondOriginUrls,   // manifest and files on the second origin; records name their url
    BaseEntryFallback,  // manifest under the base without base_url; the entry's base_url
};

struct Game {
    std::string id;
    std::string title;
    std::string developer;
    std::string description;
    double price = 0;
    bool linux_supported = true;
    bool needs_account = false;
    bool has_manifest = true;
    std::string exe;        // "exe" hint
    std::string linux_exe;  // "linux_exe" hint
    FileOrigin origin = FileOrigin::SecondOriginBase;
    uint32_t colour = 0x2a6f97;              // picture colour
    std::vector<GameFile> unchanging_files;  // part of every version (the large data file)
    std::vector<GameVersion> versions;       // published versions, oldest first

    bool priced() const { return price > 0; }
    const GameVersion& current() const { return versions.back(); }
};

struct Account {
    std::string local_id;
    std::string email;
    std::string display_name;
    std::string salt;
    std::string password_hash;
};

struct Order {
    std::string id;
    std::string game_id;
    std::string account;  // local_id of the buyer
    std::string status;   // "CREATED" or "COMPLETED"
};

class DevStore {
  public:
    explicit DevStore(Options options);
    ~DevStore();

    // Binds the socket (port 0: a free one); false with a message on failure.
    bool bind(std::string* error);
    int port() const { return port_; }
    // Serves until stop() (from another thread or a signal handler's thread).
    void serve();
    void stop();

    std::string base_url() const;       // http://HOST:PORT/games
    std::string origin() const;         // http://HOST:PORT
    std::string second_origin() const;  // the other loopback name, same port
    std::string demo_token();           // a new token of the demo account
    // True when the Windows game is the stub: the real one was not built.
    bool windows_game_is_stub() const { return windows_game_is_stub_; }

    // Publishes the next version of a game: one file changed, one dropped, one added.
    std::optional<Json> publish(const std::string& game_id);

    Json catalogue() const;
    std::optional<Json> manifest(const std::string& game_id) const;

  private:
    void build_games();
    void add_version(Game& game, const std::string& version);
    std::optional<Json> publish_locked(const std::string& game_id);
    void add_routes();
    void log(const std::string& line) const;
    // Caller holds mutex_ for save_state.
    void load_state();
    void save_state() const;

    const Game* find_game(const std::string& id) const;
    // The account signed in with `token`, or null.
    const Account* account_of_token(const std::string& token) const;
    const Account* bearer_account(const std::string& authorization) const;
    std::string issue_token(const std::string& local_id);
    std::string file_url(const Game& game, const std::string& version,
                         const std::string& path) const;

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::shared_ptr<const std::string> sample_binary_;
    std::shared_ptr<const std::string> windows_binary_;
    bool windows_game_is_stub_ = false;
    std::map<std::string, std::string> images_;  // "<id>/logo.png" -> PNG bytes

    mutable std::mutex mutex_;  // everything below
    std::vector<Game> games_;
    std::map<std::string, Account> accounts_;    // by lower-case e-mail
    std::map<std::string, std::string> tokens_;  // SHA-256 of a token -> local_id
    std::map<std::string, Order> orders_;
};

// Images of a game: a small logo and a large thumbnail (PNG bytes). Needs a QGuiApplication.
std::string render_logo(const std::string& title, uint32_t colour);
std::string render_thumbnail(const std::string& title, const std::string& developer,
                             uint32_t colour);

}  // namespace orrenta::devstore
