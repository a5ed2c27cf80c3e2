/*
 * Turns a game's stored record into its library entry and builds the row text and the
 * installed-size text shown for it.
 */
#include "library/library_entry.h"

#include <exception>

#include "library/game_folder_ops.h"
#include "service/folder_names.h"
#include "service/rules.h"

namespace orrenta {

// The id comes from the record when present, otherwise game_id, and any other record member is
// copied beside it; a record that is not an object yields only the id.
Json library_entry(const std::string& game_id, const Json& record) {
    Json entry = Json::object();
    entry["id"] = member_or(record, "id", game_id);
    if (record.is_object()) {
        for (auto it = record.begin(); it != record.end(); ++it) {
            if (it.key() != "id") entry[it.key()] = it.value();
        }
    }
    return entry;
}

QString library_row_text(const std::string& game_id, const Json& record) {
    return qtext_of(member_or(record, "title", game_id));
}

QString installed_size_text(const Json& entry) {
    const Json id = member_or(entry, "id", nullptr);
    std::optional<long long> size;
    try {
        // An id that is not a safe folder name is never used as a path, so it shows Unknown.
        if (is_safe_folder_name(id)) size = installed_size(game_folder_of(id));
    } catch (const std::exception&) {
        // The game is being moved: its size is told once it has one folder again.
    }
    return QStringLiteral("Installed: ") +
           (size ? QString::fromStdString(format_bytes(static_cast<double>(*size)))
                 : QStringLiteral("Unknown"));
}

}  // namespace orrenta
