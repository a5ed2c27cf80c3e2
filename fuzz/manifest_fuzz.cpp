// A manifest from any host: the download list, the sums of sizes, the path rule, the refusal
// of manifests that cannot settle, and the byte-count rule of each entry. No place may leave
// the game folder.
#include "fuzz/fuzz_support.h"
#include "install/fetch_rules.h"
#include "install/install_rules.h"
#include "service/rules.h"
#include "store/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orrenta;
    const auto manifest = fuzz::json_of_input(fuzz::text_of_input(data, size));
    if (!manifest) return 0;
    const std::filesystem::path folder = "/library/game";
    const Json entry = {{"id", "game"}, {"base_url", "https://files.example/game/"}};
    try {
        (void)manifest_size_text(*manifest);
    } catch (const std::exception&) {
    }
    try {
        (void)unsettled_manifest_text(*manifest, folder);
    } catch (const std::exception&) {
    }
    Json downloads;
    try {
        downloads = build_download_list(*manifest, entry);
    } catch (const std::exception&) {
        return 0;
    }
    (void)calculate_total_download_size(downloads);
    (void)manifest_files_size(*manifest);
    for (const Json& download : downloads) {
        fuzz::require(download.size() == 4 && download["url"].is_string());
        if (const auto place = manifest_place(download["path"], folder)) {
            const std::string text = place->string();
            fuzz::require(text.compare(0, folder.string().size() + 1, folder.string() + "/") == 0);
            for (const auto& part : *place) fuzz::require(part != "..");
        }
        (void)body_byte_limit(download);
        for (long long received : {0LL, 1LL, 1000LL, 1LL << 40}) {
            (void)byte_count_failure(download, received, true);
            (void)byte_count_failure(download, received, false);
        }
    }
    return 0;
}
