/*
 * Decides what a file does after a request is refused, and runs the run's one new fetch of the
 * manifest. answer first aborts a fetch that is overdue. It then asks decide_refusal, given the
 * age of the run and state_, whether to fail, start the fetch, wait or compare. _start streams the
 * body into body_, within size and time limits, and _on_done parses it into downloads_. state_
 * only moves from none to running and then to done or failed, never back, so the manifest is
 * fetched at most once. After that, compare looks up the new address with refreshed_url.
 */
#include "install/url_refresh.h"

#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "install/install_rules.h"
#include "service/bearer.h"

namespace orrenta {

namespace {

// With the URL removed, equality checks every other member: path, size, digest and anything else.
// Input that is not an object is returned unchanged.
Json without_url(Json entry) {
    if (entry.is_object()) entry.erase("url");
    return entry;
}

}  // namespace

// Example: a 401 without the token, with no fetch yet and a run that is still young, fails when
// the file has not begun. If the file has begun, the manifest is fetched.
RefusalStep decide_refusal(const RefusedRequest& request, bool run_old, Refresh refresh) {
    const bool address_refused =
        request.status == 403 || (request.status == 401 && !request.sent_bearer);
    if (!address_refused) return RefusalStep::fail;
    switch (refresh) {
        case Refresh::failed:
            return RefusalStep::fail;
        case Refresh::done:
            // Addresses of this run did expire: a fresh file's may have too.
            return RefusalStep::compare;
        case Refresh::running:
            return RefusalStep::wait;
        case Refresh::none:
            break;
    }
    // Early in the run a fresh file's address is as new as the list: the refusal is meant.
    return request.begun || run_old ? RefusalStep::fetch_manifest : RefusalStep::fail;
}

std::optional<std::string> refreshed_url(const Json& entry, const std::string& current_url,
                                         const Json& downloads) {
    if (!entry.is_object() || !downloads.is_array()) return std::nullopt;
    // An entry without a path compares as null, so it matches only candidates that also lack a
    // path.
    const Json path = member_or(entry, "path", nullptr);
    for (const Json& candidate : downloads) {
        if (!candidate.is_object() || member_or(candidate, "path", nullptr) != path) continue;
        const Json url = member_or(candidate, "url", nullptr);
        // Size or digest changed: these are other bytes, which the part file cannot continue.
        if (without_url(candidate) != without_url(entry) || !url.is_string()) return std::nullopt;
        // The same address again would only be refused again.
        if (url.get_ref<const std::string&>() == current_url) return std::nullopt;
        return url.get<std::string>();
    }
    return std::nullopt;
}

UrlRefresh::UrlRefresh(Json game_entry, std::optional<std::string> token,
                       std::chrono::seconds lifetime)
    : game_entry_(std::move(game_entry)),
      token_(std::move(token)),
      lifetime_(lifetime),
      run_start_(Clock::now()) {
    // Nothing to ask: refused requests fail as they always did.
    if (!is_set(game_entry_, "manifest_url")) state_ = Refresh::failed;
}

AddressAnswer UrlRefresh::answer(const Json& entry, const std::string& current_url,
                                 const RefusedRequest& request, HttpTransfers& transfers) {
    // A fetch that never finished is given up first. Its state becomes failed, and the table then
    // makes this request fail instead of waiting without end.
    if (state_ == Refresh::running && _overdue()) {
        transfers.abort(transfer_);
        transfer_ = 0;
        _give_up("no answer within " + std::to_string(kManifestTimeoutSeconds) + " s");
    }
    AddressAnswer answer;
    const bool run_old = Clock::now() - run_start_ >= lifetime_;
    switch (decide_refusal(request, run_old, state_)) {
        case RefusalStep::fail:
            return answer;
        case RefusalStep::fetch_manifest:
            _start(transfers);
            // A fetch that could not even start has failed already.
            if (state_ == Refresh::running) answer.kind = AddressAnswer::Kind::wait;
            return answer;
        case RefusalStep::wait:
            answer.kind = AddressAnswer::Kind::wait;
            return answer;
        case RefusalStep::compare:
            break;
    }
    const std::string path = text_of(member_or(entry, "path", ""));
    const auto url = refreshed_url(entry, current_url, downloads_);
    if (!url) {
        answer.note = "✗ No new address for " + path + " in the manifest";
        return answer;
    }
    answer.kind = AddressAnswer::Kind::use;
    answer.url = *url;
    // The headers are worked out again for the new URL, because the bearer rule is applied per
    // URL.
    answer.headers = bearer_headers(*url, token_);
    answer.note = "Refreshed the address of " + path + " from the manifest";
    return answer;
}

void UrlRefresh::_start(HttpTransfers& transfers) {
    // fetch_start_ is the time that _overdue measures both the chunk handler and answer against.
    state_ = Refresh::running;
    fetch_start_ = Clock::now();
    const std::string url = text_of(game_entry_["manifest_url"]);
    log("A file address was refused: fetching the manifest again: " + url);

    HttpTransfers::Request request;
    request.url = url;
    request.headers = bearer_headers(url, token_);
    request.timeout_s = kManifestTimeoutSeconds;
    StreamHandlers handlers;
    handlers.on_response = [](long, long long) {};
    handlers.on_chunk = [this](const char* data, size_t size) {
        // The same bounds as the first fetch: a trickle or an endless body holds nothing.
        if (size > CallLimits::kJsonBody - body_.size()) {
            throw std::runtime_error(body_too_large_text(CallLimits::kJsonBody));
        }
        // The time limit covers the whole answer, so a server that keeps trickling bytes still
        // ends within kManifestTimeoutSeconds of the start.
        if (_overdue()) throw std::runtime_error("no whole answer within the time allowed");
        body_.append(data, size);
    };
    try {
        transfer_ = transfers.start(request, std::move(handlers), [this](std::exception_ptr f) {
            // Cleared before _on_done, so a later overdue check never aborts an id that has
            // already finished.
            transfer_ = 0;
            _on_done(std::move(f));
        });
    } catch (const std::exception& e) {
        _give_up(e.what());
    }
}

void UrlRefresh::_on_done(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
        // A parse error or a failure to build the list lands in the catch blocks and leaves state_
        // failed.
        downloads_ = build_download_list(parse_json(body_), game_entry_);
        state_ = Refresh::done;
    } catch (const std::exception& e) {
        _give_up(e.what());
    } catch (...) {
        _give_up("unknown failure");
    }
    // Swapping with an empty string frees the body's memory, not only its contents, whether the
    // fetch succeeded or failed.
    std::string().swap(body_);
}

void UrlRefresh::_give_up(const std::string& why) {
    state_ = Refresh::failed;
    std::string().swap(body_);
    log("✗ Could not fetch the manifest again: " + why);
}

bool UrlRefresh::_overdue() const {
    return Clock::now() - fetch_start_ >= std::chrono::seconds(kManifestTimeoutSeconds);
}

}  // namespace orrenta
