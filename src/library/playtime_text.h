// Play time as the library shows it, and the library's orders. Plain functions over plain
// values.
#pragma once

#include <QDateTime>
#include <QString>
#include <string>
#include <vector>

#include "data/json.h"
#include "data/play_records.h"

namespace orrenta {

// "Played 3 h 12 min · Last played today", "Played 25 min · Last played yesterday", "... 4 days
// ago", "... on 3 Mar 2026"; "Never played" until a first session has ended. Days are
// told by the local calendar of `now`.
QString playtime_text(const Playtime& time, const QDateTime& now);

// The library's orders as settings.json names them.
inline constexpr const char* kLibrarySorts[] = {"name", "last_played", "playtime"};

// The ids of `db` (game id -> installed record) in the order `sort` asks for: "name" by the
// row text, ignoring case; "last_played" most recent first; "playtime" most first; games never
// played after the others, by name. Equal keys keep the database's order.
std::vector<std::string> library_order(const Json& db, const PlayRecords& records,
                                       const std::string& sort);

}  // namespace orrenta
