// Play's verification over a remote and a local manifest (the input holds both, split at the
// first NUL byte) against a small game folder: decisions, the download list, the paths that
// left the manifest and the manifest recorded afterwards.
#include <unistd.h>

#include <fstream>

#include "fuzz/fuzz_support.h"
#include "library/verification.h"
#include "service/rules.h"

namespace {

std::filesystem::path game_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    game_folder = fs::temp_directory_path() / ("orrenta-fuzz-" + std::to_string(::getpid())) / "g";
    fs::create_directories(game_folder / "bin");
    fs::create_directories(game_folder / "data");
    std::ofstream(game_folder / "bin/game") << "game";
    std::ofstream(game_folder / "readme.txt") << "readme";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orrenta;
    if (game_folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string text = fuzz::text_of_input(data, size);
    const size_t split = text.find('\0');
    const auto remote = fuzz::json_of_input(text.substr(0, split));
    if (!remote) return 0;
    Json local = nullptr;
    if (split != std::string::npos) {
        if (auto parsed = fuzz::json_of_input(text.substr(split + 1))) local = *parsed;
    }
    if (is_absent(local)) local = nullptr;
    // The digest of "bin/game" is known, any other file's cannot be read.
    const auto digest = [](const std::filesystem::path& place) -> std::string {
        if (place.filename() == "game") return "0123456789abcdef0123456789abcdef";
        throw std::runtime_error("cannot read " + place.string());
    };
    try {
        require_settled_manifest(*remote, game_folder);
        const VerificationPlan plan =
            plan_verification(*remote, local, game_folder, "https://files.example/", digest);
        fuzz::require(plan.downloads.is_array());
        for (const Json& entry : plan.downloads) fuzz::require(entry["url"].is_string());
        (void)manifest_to_record(*remote, plan.skipped_paths);
    } catch (const std::exception&) {
    }
    return 0;
}
