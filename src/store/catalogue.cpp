/*
 * Turns a catalogue entry's JSON into what the store tab shows: the row label, search matching,
 * the action button and its spoken description, the card description, the Linux notice and a
 * manifest's size. Each function reads only its arguments. store_action_description recognises the
 * texts that store_action_button produces, so the two must change together.
 */
#include "store/catalogue.h"

#include "service/prices.h"
#include "service/rules.h"

namespace orrenta {

QString store_row_text(const Json& entry) {
    QString text = qtext_of(member_or(entry, "title", "Untitled")) + QLatin1Char(' ');
    // price_of decides whether the game counts as priced, while the figure shown comes from
    // price_text on the raw price member.
    if (price_of(entry) > 0) {
        text += QStringLiteral("- $") +
                QString::fromStdString(price_text(member_or(entry, "price", 0)));
    }
    return text;
}

QString search_term(const QString& text) { return text.toLower().trimmed(); }

QString searchable_text(const Json& entry, const char* key) {
    if (!is_set(entry, key)) return QString();
    return qtext_of(entry.at(key)).toLower();
}

bool matches_search(const QString& lower_title, const QString& lower_description,
                    const QString& term) {
    return term.isEmpty() || lower_title.contains(term) || lower_description.contains(term);
}

ActionButton store_action_button(const Json& entry, const Json& installed_db, bool is_downloading,
                                 bool owned) {
    // Ownership matters only for priced games; an owned priced game falls through to the installed
    // and Install checks.
    if (price_of(entry) > 0 && !owned) {
        return {QStringLiteral("Buy - $") +
                    QString::fromStdString(price_text(member_or(entry, "price", 0))),
                true};
    }
    const Json id = member_or(entry, "id", nullptr);
    // Only text ids can be database keys.
    if (!is_absent(id) && id.is_string() && installed_db.is_object() &&
        installed_db.contains(id.get<std::string>())) {
        return {QStringLiteral("Show in Library"), true};
    }
    // An installed game's button stays enabled during a download; only Install waits for it to
    // finish.
    return {QStringLiteral("Install"), !is_downloading};
}

QString store_action_description(const QString& button_text) {
    // Matched by prefix because the Buy text carries the price after "$".
    if (button_text.startsWith(QLatin1String("Buy - $"))) {
        return QStringLiteral("Buy this game; its payment page opens in your web browser");
    }
    if (button_text == QLatin1String("Show in Library")) {
        return QStringLiteral("Show this installed game in the Library");
    }
    if (button_text == QLatin1String("Install"))
        return QStringLiteral("Download and install this game");
    return QString();
}

CardDescription store_description(const Json& entry) {
    QString text = qtext_of(member_or(entry, "description", ""));
    if (!is_set(entry, "needs_account")) return {text, false};
    text += QStringLiteral(
        "\n\n<b style=\"color: #FFD700;\">⚠️ This game requires an account to "
        "play.</b>");
    // Newlines become <br> only on the rich path, after the notice is added, so the description's
    // own line breaks and the two before the notice all survive as HTML.
    text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return {text, true};
}

LinuxNotice linux_notice(const Json& entry) {
    if (is_set(entry, "linux_supported")) {
        return {QStringLiteral("This game is supported on Linux!"),
                QStringLiteral("color: #00ff99; font-size: 12px;")};
    }
    return {QStringLiteral(
                "This game is not supported on Linux, but you can try running it using Wine."),
            QStringLiteral("color: #ffaa44; font-size: 12px;")};
}

QString manifest_size_text(const Json& manifest) {
    const long long total = manifest_files_size(manifest);
    // A zero or negative sum, including a manifest with no files, reads as "Unknown".
    if (total <= 0) return QStringLiteral("Unknown");
    return QString::fromStdString(format_bytes(static_cast<double>(total)));
}

}  // namespace orrenta
