// The data of one library row: the game's id followed by its installed record.
#pragma once

#include <QString>
#include <string>

#include "data/json.h"

namespace orrenta {

// A new object with `id` first (the record's own `id` when it has one), then every other
// member of the record in the record's order.
Json library_entry(const std::string& game_id, const Json& record);

// The record's title; the game id when the record has no title key.
QString library_row_text(const std::string& game_id, const Json& record);

// "Installed: ..." of a library entry: the installed size of its game folder, or "Unknown".
QString installed_size_text(const Json& entry);

}  // namespace orrenta
