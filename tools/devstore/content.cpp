// The sample games: their files per version, catalogue entries, manifests and publishing.
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "devstore.h"
#include "service/md5.h"

namespace orrenta::devstore {

// Each random byte becomes two digits, high nibble first; for example, byte 0xa5 gives "a5". It
// throws rather than return text when OpenSSL cannot supply bytes.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The state comes only from seed and index, so block i can be rebuilt without the blocks before
// it. Each of the kBlockSize / 8 rounds writes one 64-bit value with memcpy, so the byte order
// follows the host.
void generated_block(uint64_t seed, uint64_t index, char* out) {
    // splitmix64: fast, and any block can be produced on its own (streaming from an offset).
    uint64_t state = seed ^ (index * 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < kBlockSize; i += 8) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(out + i, &z, 8);
    }
}

// The file is 0x400 bytes: the headers fill 0x000 to 0x1ff, and the .text raw data at offset 0x200
// with raw size 0x200 ends exactly at the end of the string.
std::string windows_stub_exe() {
    // PE32 console program: headers in the first 512 bytes, one .text section whose code is
    // "xor eax, eax; ret", so the process ends at once with status 0.
    std::string f(0x400, '\0');
    // Values are stored little-endian, low byte first. put32 builds on put16 with the low half at
    // `at` and the high half at `at + 2`.
    auto put16 = [&f](size_t at, uint16_t v) {
        f[at] = static_cast<char>(v & 0xff);
        f[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v & 0xffff));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    };
    f[0] = 'M';
    f[1] = 'Z';
    put32(0x3c, 0x40);  // e_lfanew
    std::memcpy(&f[0x40], "PE\0\0", 4);
    // The COFF header starts at 0x44, right after the four-byte "PE\0\0" signature that e_lfanew
    // points to at 0x40.
    const size_t coff = 0x44;
    put16(coff + 0, 0x014c);   // i386
    put16(coff + 2, 1);        // one section
    put16(coff + 16, 0xe0);    // size of the optional header
    put16(coff + 18, 0x0103);  // relocations stripped, executable, 32-bit
    // The optional header begins at 0x58, after the 20-byte COFF header.
    const size_t opt = coff + 20;
    put16(opt + 0, 0x010b);   // PE32
    put32(opt + 4, 0x200);    // size of code
    put32(opt + 16, 0x1000);  // entry point
    put32(opt + 20, 0x1000);  // base of code
    put32(opt + 24, 0x1000);  // base of data
    put32(opt + 28, 0x400000);
    put32(opt + 32, 0x1000);  // section alignment
    put32(opt + 36, 0x200);   // file alignment
    put16(opt + 40, 4);       // OS version 4.0
    put16(opt + 48, 4);       // subsystem version 4.0
    put32(opt + 56, 0x2000);  // size of image
    put32(opt + 60, 0x200);   // size of headers
    put16(opt + 68, 3);       // console subsystem
    put32(opt + 72, 0x100000);
    put32(opt + 76, 0x1000);
    put32(opt + 80, 0x100000);
    put32(opt + 84, 0x1000);
    put32(opt + 92, 16);  // data directories, all empty
    // The section table begins at 0x58 + 0xe0 = 0x138. That offset only holds because it equals
    // the optional-header size written at coff + 16.
    const size_t sec = opt + 0xe0;
    std::memcpy(&f[sec], ".text", 5);
    put32(sec + 8, 0x1000);       // virtual size
    put32(sec + 12, 0x1000);      // virtual address
    put32(sec + 16, 0x200);       // raw size
    put32(sec + 20, 0x200);       // raw offset
    put32(sec + 36, 0x60000020);  // code, execute, read
    // These three bytes are the code that the existing comment describes, placed at the raw offset
    // of .text, which maps to the entry point 0x1000.
    f[0x200] = '\x31';
    f[0x201] = '\xc0';
    f[0x202] = '\xc3';
    return f;
}

namespace {

// Wraps an already known value in a satisfied shared_future, so fixed files and generated files
// share the md5 type and get() returns at once here.
std::shared_future<std::string> ready(std::string value) {
    std::promise<std::string> p;
    p.set_value(std::move(value));
    return p.get_future().share();
}

// The size and the md5 are taken from `content` before it is moved into the shared buffer; moving
// first would hash and measure an emptied string.
GameFile bytes_file(const std::string& path, std::string content, bool executable = false) {
    GameFile f;
    f.path = path;
    f.size = content.size();
    f.md5 = ready(md5_hex(content));
    f.bytes = std::make_shared<const std::string>(std::move(content));
    f.executable = executable;
    return f;
}

// bytes stays null: the content is rebuilt from seed on demand. The lambda captures seed and size
// by value, so the background task does not depend on f.
GameFile generated_file(const std::string& path, uint64_t seed, uint64_t size) {
    GameFile f;
    f.path = path;
    f.size = size;
    f.seed = seed;
    // Hashed once, in the background, so the store starts at once; manifests wait for it.
    f.md5 = std::async(std::launch::async, [seed, size] {
                std::string block(kBlockSize, '\0');
                Md5 md5;
                // The final block is cut short. For example, size 100000 hashes all 65536 bytes of
                // block 0 and then 34464 bytes of block 1. Size 0 skips the loop and yields the
                // digest of empty input.
                for (uint64_t off = 0, i = 0; off < size; off += kBlockSize, ++i) {
                    generated_block(seed, i, block.data());
                    md5.update(block.data(), std::min<uint64_t>(kBlockSize, size - off));
                }
                return md5.hex_digest();
            }).share();
    return f;
}

// Only the middle number goes up and the last one resets to 0; for example, "1.9.0" becomes
// "1.10.0".
std::string next_version(const std::string& v) {
    // "1.N.0" -> "1.(N+1).0"
    const size_t a = v.find('.');
    const size_t b = v.find('.', a + 1);
    const int minor = std::stoi(v.substr(a + 1, b - a - 1));
    return v.substr(0, a) + "." + std::to_string(minor + 1) + ".0";
}

std::string notes_path(const std::string& version) { return "data/notes-" + version + ".txt"; }

}  // namespace

// Copied GameFile entries share the same md5 future and byte buffer, so the large file is hashed
// once across all versions.
void DevStore::add_version(Game& game, const std::string& version) {
    GameVersion v;
    v.version = version;
    // The big file first: without sizes in the manifest, the progress bar follows the first
    // response's length.
    for (const GameFile& f : game.unchanging_files) v.files.push_back(f);
    // Exactly one executable goes in, picked by linux_supported: the native sample binary under
    // linux_exe, or the Windows binary under exe.
    if (game.linux_supported) {
        v.files.push_back(bytes_file(game.linux_exe, *sample_binary_, true));
    } else {
        v.files.push_back(bytes_file(game.exe, *windows_binary_, true));
    }
    // Read by the sample game: its title and version show in its window.
    Json info = {{"id", game.id}, {"title", game.title}, {"version", version}};
    v.files.push_back(bytes_file("game.json", info.dump(2) + "\n"));
    v.files.push_back(bytes_file("data/readme.txt", game.title + "\n\n" + game.description +
                                                        "\n\nServed by orrenta-devstore.\n"));
    v.files.push_back(
        bytes_file(notes_path(version), "Release notes of " + game.title + " " + version + ".\n"));
    // Appending makes this version current(), because current() returns versions.back().
    game.versions.push_back(std::move(v));
}

// Each game except relic gets version 1.0.0. Relic has has_manifest false, and manifest and
// publish_locked both check that before calling current(), which would otherwise read an empty
// vector.
void DevStore::build_games() {
    auto make = [&](std::string id, std::string title, std::string developer,
                    std::string description, uint32_t colour) {
        Game g;
        g.id = std::move(id);
        g.title = std::move(title);
        g.developer = std::move(developer);
        g.description = std::move(description);
        g.colour = colour;
        // At the top of the game folder: the game starts there and finds auth_token.txt.
        g.linux_exe = g.id;
        return g;
    };

    Game starter = make("starter-quest", "Starter Quest", "Orrenta Sample Studio",
                        "A free little adventure to try the launcher with.\n"
                        "Its files come from a second host, fetched without your token.",
                        0x1f7a8c);
    starter.origin = FileOrigin::SecondOriginBase;

    Game crown = make("gilded-crown", "Gilded Crown", "Brassworks Games",
                      "A priced game: buying it opens the payment page in your browser.\n"
                      "Its manifest and files need your sign-in token.",
                      0xb8860b);
    crown.price = 4.99;
    crown.origin = FileOrigin::BaseWithUrls;

    Game lantern = make("lantern-keep", "Lantern Keep", "Old Windows Hands",
                        "A Windows game: the launcher starts it through Wine.", 0x6a4c93);
    lantern.linux_supported = false;
    lantern.linux_exe.clear();
    lantern.exe = "LanternKeep.exe";
    lantern.origin = FileOrigin::SecondOriginUrls;

    Game archive = make("deep-archive", "Deep Archive", "Orrenta Sample Studio",
                        "A large game: its download shows the progress bar and asks for "
                        "confirmation first.",
                        0x2d6a4f);
    archive.origin = FileOrigin::BaseWithUrls;

    Game courier = make("night-courier", "Night Courier", "Lamplight Co-op",
                        "An online game that needs an Orrenta account to play.", 0x9d0208);
    courier.needs_account = true;
    courier.origin = FileOrigin::BaseEntryFallback;

    Game relic = make("relic-arcade", "Relic Arcade", "Unknown Archivist",
                      "Listed before its release: there is no manifest yet, so it cannot be "
                      "installed.",
                      0x495057);
    relic.has_manifest = false;

    // The large file is added before add_version runs, so every version lists it first.
    archive.unchanging_files.push_back(
        generated_file("data/pak0.bin", 0x0a7c417e, options_.large_bytes));
    for (Game* g : {&starter, &crown, &lantern, &archive, &courier}) add_version(*g, "1.0.0");
    games_ = {starter, crown, lantern, archive, courier, relic};
}

// This is a linear search by id, and it returns a pointer into games_ or null. The callers shown
// hold mutex_ while calling it.
const Game* DevStore::find_game(const std::string& id) const {
    for (const Game& g : games_) {
        if (g.id == id) return &g;
    }
    return nullptr;
}

// Second-origin games are served under /cdn/ on second_origin(), and all others under /files/ on
// base_url(), both as game/version/path; for example, ".../files/gilded-crown/1.0.0/game.json".
std::string DevStore::file_url(const Game& game, const std::string& version,
                               const std::string& path) const {
    if (game.origin == FileOrigin::SecondOriginBase ||
        game.origin == FileOrigin::SecondOriginUrls) {
        return second_origin() + "/cdn/" + game.id + "/" + version + "/" + path;
    }
    return base_url() + "/files/" + game.id + "/" + version + "/" + path;
}

// Entries follow the order of games_, and relic is listed too. Its entry has no manifest_url, so
// it cannot be installed.
Json DevStore::catalogue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json list = Json::array();
    for (const Game& g : games_) {
        Json e;
        e["id"] = g.id;
        e["title"] = g.title;
        e["price"] = g.price;
        e["description"] = g.description;
        e["developer"] = g.developer;
        e["logo_url"] = base_url() + "/images/" + g.id + "/logo.png";
        e["thumbnail_url"] = second_origin() + "/cdn/images/" + g.id + "/thumbnail.png";
        if (g.has_manifest) {
            e["manifest_url"] = g.origin == FileOrigin::SecondOriginUrls
                                    ? second_origin() + "/cdn/manifests/" + g.id + ".json"
                                    : base_url() + "/manifests/" + g.id + ".json";
        }
        // Only BaseEntryFallback games get base_url in the entry, because their manifest carries
        // neither a base_url nor per-file urls.
        if (g.origin == FileOrigin::BaseEntryFallback) {
            e["base_url"] = base_url() + "/files/" + g.id + "/current";
        }
        e["needs_account"] = g.needs_account;
        e["linux_supported"] = g.linux_supported;
        e["exe"] = g.exe;
        e["linux_exe"] = g.linux_exe;
        e["no_sandbox"] = false;
        list.push_back(std::move(e));
    }
    return list;
}

// The current version is copied under the lock so that md5.get(), which may wait for the
// background hash of a generated file, runs without holding mutex_.
std::optional<Json> DevStore::manifest(const std::string& game_id) const {
    GameVersion current;
    const Game* game = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        game = find_game(game_id);
        if (game == nullptr || !game->has_manifest) return std::nullopt;
        current = game->current();
    }
    Json m;
    m["version"] = current.version;
    // Only SecondOriginBase manifests name a base_url; the files then resolve against it.
    if (game->origin == FileOrigin::SecondOriginBase) {
        m["base_url"] = second_origin() + "/cdn/" + game->id + "/" + current.version;
    }
    Json files = Json::array();
    for (const GameFile& f : current.files) {
        Json r;
        r["path"] = f.path;
        // Per-file urls appear only for the two Urls origins. A BaseEntryFallback manifest has
        // neither these urls nor a base_url.
        if (game->origin == FileOrigin::BaseWithUrls ||
            game->origin == FileOrigin::SecondOriginUrls) {
            r["url"] = file_url(*game, current.version, f.path);
        }
        // With no_sizes set, records omit size, as Options describes for skipping the install
        // question.
        if (!options_.no_sizes) r["size"] = f.size;
        r["md5"] = f.md5.get();
        files.push_back(std::move(r));
    }
    m["files"] = std::move(files);
    return m;
}

// State is saved only when a version was added, while mutex_ is still held, as save_state
// requires.
std::optional<Json> DevStore::publish(const std::string& game_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto result = publish_locked(game_id);
    if (result) save_state();
    return result;
}

// This returns nullopt for an unknown id or a game without a manifest. For 1.0.0 to 1.1.0,
// game.json changes its version, data/notes-1.0.0.txt is absent from the new version, and
// data/notes-1.1.0.txt appears.
std::optional<Json> DevStore::publish_locked(const std::string& game_id) {
    for (Game& g : games_) {
        if (g.id != game_id || !g.has_manifest) continue;
        const std::string old_version = g.current().version;
        const std::string version = next_version(old_version);
        add_version(g, version);
        log("published " + g.id + " " + version);
        // Read by people at a terminal as well as by tests.
        const std::string message = "Published " + g.title + " " + version + " (was " +
                                    old_version + "): game.json changed, " +
                                    notes_path(old_version) + " dropped, " + notes_path(version) +
                                    " added. The next Play in the launcher updates it.";
        return Json{{"message", message},
                    {"id", g.id},
                    {"version", version},
                    {"changed", Json::array({"game.json"})},
                    {"dropped", Json::array({notes_path(old_version)})},
                    {"added", Json::array({notes_path(version)})}};
    }
    return std::nullopt;
}

}  // namespace orrenta::devstore
