// File addresses that expire while a download runs: CDNs sign a file's URL for a while only,
// and a big file can outlast its address. A refused request that looks like such an expiry has
// the run fetch the game's manifest once more; a file whose record there is unchanged but for
// its URL goes on at the new one, where it stopped. Anything else fails as before.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "data/json.h"
#include "service/http_client.h"
#include "service/http_transfers.h"

namespace orrenta {

// How long a run goes before a refused address of any file may have expired, even one whose
// first request it was; sooner, only a file that had begun can have outlived its address.
constexpr std::chrono::seconds kAddressLifetime{60};

// A request of one file that the server answered with an error status.
struct RefusedRequest {
    long status = 0;
    bool sent_bearer = false;  // it carried the bearer token
    bool begun = false;        // bytes of the file arrived in this run, or it continued a part file
};

// Where the run's one new fetch of the manifest stands.
enum class Refresh {
    none,     // not asked for
    running,  // on its way
    done,     // its download list is known
    failed,   // it could not be had: refused requests fail as they would without it
};

enum class RefusalStep {
    fail,            // the error stands
    fetch_manifest,  // fetch the manifest again; the file waits for it
    wait,            // the manifest is on its way; the file waits
    compare,         // the new list is known: the file's record there decides
};

// The decision table for a refused request. Only 403, or 401 to a request without the token
// (with it, the token is at fault, not the address), can mean an expired address; the first
// request of a fresh file early in the run cannot, unless the run already found addresses
// expired.
RefusalStep decide_refusal(const RefusedRequest& request, bool run_old, Refresh refresh);

// The new URL of the file `entry` (a download entry) in `downloads` (the list built from the
// new manifest): the first entry with the same path, equal in everything but `url`, whose URL
// is not `current_url`. Nothing when the file changed, is gone, or kept its address.
std::optional<std::string> refreshed_url(const Json& entry, const std::string& current_url,
                                         const Json& downloads);

// What a file does after a refused request.
struct AddressAnswer {
    enum class Kind { fail, wait, use } kind = Kind::fail;
    std::string url;   // use: the new URL...
    Headers headers;   // ... and the bearer rule's headers for it
    std::string note;  // a log line for the file, if any
};

// The run's one new fetch of the game's manifest, on the run's own transfers, so that the
// other files keep flowing meanwhile.
//
// Thread: the download thread, also inside HttpTransfers::run_once (its transfer's handlers).
class UrlRefresh {
  public:
    using Clock = std::chrono::steady_clock;

    // `game_entry`: the catalogue entry; its `manifest_url` is fetched, its `base_url` is the
    // fallback base of the new list. Without a manifest_url no address is refreshed. The run
    // begins now.
    UrlRefresh(Json game_entry, std::optional<std::string> token, std::chrono::seconds lifetime);
    UrlRefresh(const UrlRefresh&) = delete;
    UrlRefresh& operator=(const UrlRefresh&) = delete;

    // The request of `entry` at `current_url` was refused. Asked again while the answer is
    // to wait; the fetch, when one is needed, starts on `transfers`.
    AddressAnswer answer(const Json& entry, const std::string& current_url,
                         const RefusedRequest& request, HttpTransfers& transfers);

    Refresh state() const { return state_; }

  private:
    void _start(HttpTransfers& transfers);
    void _on_done(std::exception_ptr failure);
    void _give_up(const std::string& why);
    bool _overdue() const;

    const Json game_entry_;
    const std::optional<std::string> token_;
    const std::chrono::seconds lifetime_;
    const Clock::time_point run_start_;

    Refresh state_ = Refresh::none;
    Clock::time_point fetch_start_;
    HttpTransfers::Id transfer_ = 0;
    std::string body_;
    Json downloads_;
};

}  // namespace orrenta
