/*
 * Turns a game's play record into the library's one-line text, and orders the library's ids.
 * playtime_text joins a duration with the day of last play, using the two local helpers.
 * library_order builds one row per database entry, holding its case-folded row text and play
 * record. It then stable-sorts those rows by the chosen key, with locale-aware name order breaking
 * ties.
 */
#include "library/playtime_text.h"

#include <QTimeZone>
#include <algorithm>
#include <map>

#include "library/library_entry.h"

namespace orrenta {

namespace {

// Seconds are floored to whole minutes. For example, 7330 s is 122 min, which gives 2 h with 2
// left over, so "2 h 2 min". 7200 s gives just "2 h", and 59 s or less gives "under a minute".
QString duration_text(long long seconds) {
    if (seconds < 60) return QStringLiteral("under a minute");
    const long long minutes = seconds / 60;
    const long long hours = minutes / 60;
    if (hours == 0) return QStringLiteral("%1 min").arg(minutes);
    if (minutes % 60 == 0) return QStringLiteral("%1 h").arg(hours);
    return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60);
}

QString when_text(long long last_played, const QDateTime& now) {
    // The moment of last play is converted in now's own time zone, so days are counted by the
    // local calendar. Played at 23:50 and seen at 00:10 the next day gives a difference of 1, so
    // "yesterday".
    const QDate day = QDateTime::fromSecsSinceEpoch(last_played, now.timeZone()).date();
    const qint64 days = day.daysTo(now.date());
    if (days <= 0) return QStringLiteral("today");  // a clock set back counts as today
    if (days == 1) return QStringLiteral("yesterday");
    // Two to six days give a count; seven or more give the date.
    if (days < 7) return QStringLiteral("%1 days ago").arg(days);
    return QStringLiteral("on ") + day.toString(QStringLiteral("d MMM yyyy"));
}

}  // namespace

QString playtime_text(const Playtime& time, const QDateTime& now) {
    // Finished sessions count: a first session still running has not been played yet.
    if (time.sessions == 0 && time.seconds == 0) {
        return QStringLiteral("Never played");
    }
    QString text = QStringLiteral("Played ") + duration_text(time.seconds);
    // A last_played of zero or less adds no second part, so only the duration is shown.
    if (time.last_played > 0) {
        text += QStringLiteral(" · Last played ") + when_text(time.last_played, now);
    }
    return text;
}

std::vector<std::string> library_order(const Json& db, const PlayRecords& records,
                                       const std::string& sort) {
    struct Row {
        std::string id;
        QString name;
        Playtime time;
    };
    std::vector<Row> rows;
    if (!db.is_object()) return {};
    for (auto it = db.begin(); it != db.end(); ++it) {
        // Starts are recorded under the id a library entry carries (the record's own first).
        const Json own = member_or(it.value(), "id", nullptr);
        const auto played =
            records.played.find(own.is_string() ? own.get<std::string>() : it.key());
        // The name is case-folded once here rather than in every comparison. Games with no play
        // record get a default Playtime.
        rows.push_back({it.key(), library_row_text(it.key(), it.value()).toCaseFolded(),
                        played != records.played.end() ? played->second : Playtime{}});
    }
    const auto by_name = [](const Row& a, const Row& b) {
        return QString::localeAwareCompare(a.name, b.name) < 0;
    };
    if (sort == "last_played") {
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            if (a.time.last_played != b.time.last_played) {
                return a.time.last_played > b.time.last_played;
            }
            return by_name(a, b);
        });
    } else if (sort == "playtime") {
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            if (a.time.seconds != b.time.seconds) return a.time.seconds > b.time.seconds;
            if (a.time.last_played != b.time.last_played) {
                return a.time.last_played > b.time.last_played;
            }
            return by_name(a, b);
        });
    } else {
        // Any sort name other than the two above falls back to name order.
        std::stable_sort(rows.begin(), rows.end(), by_name);
    }
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    // The rows are discarded afterwards, so their ids are moved out rather than copied.
    for (Row& row : rows) ids.push_back(std::move(row.id));
    return ids;
}

}  // namespace orrenta
