/*
 * Decides from the local manifest alone whether an installed game may start without the store.
 * Each recorded path is resolved by manifest_place, checked with lstat, and compared with its
 * recorded size. The first problem found is returned as a phrase for a message. Any exception
 * thrown while reading or checking becomes its own message, so the function never throws.
 */
#include "library/offline_start.h"

#include <sys/stat.h>

#include "data/json.h"
#include "library/verification.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

std::optional<std::string> offline_refusal(const fs::path& game_folder) {
    try {
        const Json local = read_local_manifest(game_folder);
        if (local.is_null()) return "it has no record of its installed files";
        const Json files = member_or(local, "files", Json::array());
        if (!files.is_array()) return "its record of installed files is damaged";
        for (const Json& record : files) {
            const Json path = member_or(record, "path", nullptr);
            const auto place = manifest_place(path, game_folder);
            if (!place) return "its record names a file it may not hold: " + path.dump();
            const std::string name = path.get<std::string>();
            struct stat st {};
            // lstat does not follow links, so a symbolic link at a recorded path counts as
            // missing, just like an absent file or a directory.
            if (::lstat(place->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return name + " is missing";
            }
            const Json size = member_or(record, "size", nullptr);
            // A size that is not a number is ignored; a negative one always refuses. For example,
            // a record of 1024 for a file of 1000 bytes yields "name has 1000 bytes, not 1024".
            if (size.is_number() &&
                (size.get<double>() < 0 || static_cast<double>(st.st_size) != size.get<double>())) {
                return name + " has " + std::to_string(st.st_size) + " bytes, not " + size.dump();
            }
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace orrenta
