// What the store tab shows for a catalogue entry: plain functions over the entry's JSON.
#pragma once

#include <QString>

#include "data/json.h"

namespace orrenta {

// "{title} " for a free game, "{title} - ${price}" for a priced one; "Untitled" without a
// title key.
QString store_row_text(const Json& entry);

// The search term for the text typed into the search box: lower-cased, blanks around it
// dropped (inner blanks stay).
QString search_term(const QString& text);

// The lower-cased text that the search looks into: "" when the member is absent.
QString searchable_text(const Json& entry, const char* key);

// True when `term` (already a search term) is empty or occurs in the lower-cased title or
// description.
bool matches_search(const QString& lower_title, const QString& lower_description,
                    const QString& term);

struct ActionButton {
    QString text;
    bool enabled = false;
};

// The details card's action button: Buy for a priced game the account does not own (always
// enabled), "Show in Library" for an installed one, else Install unless a download runs.
ActionButton store_action_button(const Json& entry, const Json& installed_db, bool is_downloading,
                                 bool owned = false);

// What a click on the card's button does, told by a screen reader beside the button's text.
QString store_action_description(const QString& button_text);

struct CardDescription {
    QString text;
    bool rich = false;  // HTML when true, plain text otherwise
};

// The description, with the account notice appended as rich text when the game needs one.
CardDescription store_description(const Json& entry);

struct LinuxNotice {
    QString text;
    QString style;
};

LinuxNotice linux_notice(const Json& entry);

// "format_bytes" of the manifest's summed file sizes, "Unknown" when not above 0. Throws
// when the manifest or one of its file records is not of the expected kind.
QString manifest_size_text(const Json& manifest);

}  // namespace orrenta
