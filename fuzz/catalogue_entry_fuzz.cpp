// A catalogue (or one entry) from the store: every card value, row text and record copy of
// each entry, whatever the types of its members.
#include "fuzz/fuzz_support.h"
#include "install/install_rules.h"
#include "service/folder_names.h"
#include "service/prices.h"
#include "store/catalogue.h"

namespace {

// Feeds one entry to each catalogue display and record function. Every result but the installed
// record is discarded, so only a crash or a failed requirement is a finding.
void show_entry(const orrenta::Json& entry) {
    using namespace orrenta;
    (void)store_row_text(entry);
    (void)searchable_text(entry, "title");
    (void)searchable_text(entry, "description");
    // The installed map is keyed by the entry's id text, so each action button is tried as not
    // installed (empty object) and as installed.
    const Json installed = {{text_of(member_or(entry, "id", "")), Json::object()}};
    // Both installed states run with downloading false and true: four button calls in all.
    for (bool downloading : {false, true}) {
        (void)store_action_button(entry, Json::object(), downloading);
        (void)store_action_button(entry, installed, downloading);
    }
    (void)store_description(entry);
    (void)linux_notice(entry);
    (void)price_text(member_or(entry, "price", 0));
    (void)price_of(entry);
    (void)title_or_id(entry);
    const Json record = make_installed_record(entry, entry);
    // Whatever the entry holds, the record built from it must be an object with exactly 12
    // members.
    fuzz::require(record.is_object() && record.size() == 12);
    (void)is_safe_folder_name(member_or(entry, "id", nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto value = orrenta::fuzz::json_of_input(orrenta::fuzz::text_of_input(data, size));
    if (!value) return 0;
    // A top-level array is read as a catalogue, one entry per element; any other value, scalars
    // included, is tried as a single entry.
    if (value->is_array()) {
        for (const auto& entry : *value) show_entry(entry);
    } else {
        show_entry(*value);
    }
    return 0;
}
