#include "service/http_transfers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "service/curl_transfer.h"

namespace orrenta {

namespace {

// One running transfer with what it owns: its handle, its headers and its handlers.
struct Running {
    CurlTransfer transfer;
    std::unique_ptr<HeaderList> headers;
    StreamHandlers handlers;
    HttpTransfers::Done done;
};

}  // namespace

struct HttpTransfers::Impl {
    CURLM* multi = nullptr;
    Id next_id = 1;
    std::map<Id, std::unique_ptr<Running>> running;
    // Handles of ended transfers, kept for their connection caches' sake and reused.
    std::vector<std::unique_ptr<Running>> spare;
    RateBudget budget;
    Id released_last = 0;      // transfers held for the budget go on in turns, from after this one
    int receive_buffer = 0;    // of new connections; 0: the system's
    long max_connections = 1;  // to one host
    long fresh_left = 0;       // new connections still to ask for outright after a change
    // When the limit last changed after a connection may have been made.
    std::optional<CurlTransfer::Clock::time_point> limit_changed_at;

    // Connections made before the limit changed are not reused: after a limit is lifted, the
    // small receive buffers it gave them would hold a far download near the old limit.
    // libcurl counts a connection's age in whole seconds and reuses it unless that count
    // exceeds the maximum. So for two seconds after the change the first transfers, as many as
    // may be open at once, each ask for a new connection outright (opening one closes an idle
    // older one once the host has its most); later, the maximum is one second below the time
    // since the change, which leaves out every older connection (and, once, those of the
    // change's first second).
    void keep_to_new_buffers(CurlRequest& request) {
        if (!limit_changed_at) return;
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                               CurlTransfer::Clock::now() - *limit_changed_at)
                               .count();
        if (since >= 2) {
            request.max_connection_age_s = static_cast<long>(since - 1);
        } else if (fresh_left > 0) {
            --fresh_left;
            request.fresh_connection = true;
        }
    }

    // Lets held transfers go on while the budget has room, each in its turn.
    void release_held() {
        const auto now = CurlTransfer::Clock::now();
        std::vector<Id> held;
        for (const auto& [id, entry] : running) {
            if (entry->transfer.held()) held.push_back(id);
        }
        if (held.empty()) return;
        const auto first = std::upper_bound(held.begin(), held.end(), released_last);
        std::rotate(held.begin(), first, held.end());
        for (const Id id : held) {
            if (!budget.open(now)) return;
            auto it = running.find(id);
            if (it == running.end()) continue;
            released_last = id;
            it->second->transfer.release();
        }
    }

    void end(Id id, CURLcode code) {
        auto it = running.find(id);
        if (it == running.end()) return;
        std::unique_ptr<Running> ended = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, ended->transfer.handle());
        std::exception_ptr failure;
        try {
            ended->transfer.conclude(code);
        } catch (...) {
            failure = std::current_exception();
        }
        Done done = std::move(ended->done);
        recycle(std::move(ended));
        done(failure);
    }

    void recycle(std::unique_ptr<Running> ended) {
        ended->handlers = {};
        ended->headers.reset();
        spare.push_back(std::move(ended));
    }
};

HttpTransfers::HttpTransfers(long max_host_connections) : impl_(std::make_unique<Impl>()) {
    http_global_init();
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) throw HttpError(0, "cannot start the HTTP client");
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
    impl_->max_connections = max_host_connections;
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

HttpTransfers::~HttpTransfers() {
    for (auto& [id, running] : impl_->running) {
        curl_multi_remove_handle(impl_->multi, running->transfer.handle());
    }
    impl_->running.clear();
    impl_->spare.clear();
    curl_multi_cleanup(impl_->multi);
}

HttpTransfers::Id HttpTransfers::start(const Request& request, StreamHandlers handlers, Done done) {
    std::unique_ptr<Running> entry;
    if (!impl_->spare.empty()) {
        entry = std::move(impl_->spare.back());
        impl_->spare.pop_back();
    } else {
        entry = std::make_unique<Running>();
    }
    entry->headers = std::make_unique<HeaderList>(request.headers);
    entry->handlers = std::move(handlers);
    entry->done = std::move(done);
    CurlRequest curl_request;
    curl_request.url = request.url;
    curl_request.headers = entry->headers->list;
    curl_request.timeout_s = request.timeout_s;
    curl_request.buffer = request.chunk_size;
    curl_request.resume_from = request.resume_from;
    curl_request.range_end = request.range_end;
    curl_request.expansion = request.expansion;
    curl_request.handlers = &entry->handlers;
    curl_request.budget = &impl_->budget;
    curl_request.receive_buffer = impl_->receive_buffer;
    impl_->keep_to_new_buffers(curl_request);
    // Where the server may multiplex (HTTP/2 is offered over TLS), wait to learn whether it
    // does rather than open more connections; plain HTTP never does, and waiting there would
    // hold every transfer behind the first answer.
    curl_request.wait_for_multiplex = lower_ascii(request.url.substr(0, 6)) == "https:";
    CurlTransfer& transfer = entry->transfer;
    transfer.begin(std::move(curl_request));
    if (curl_multi_add_handle(impl_->multi, transfer.handle()) != CURLM_OK) {
        impl_->recycle(std::move(entry));
        throw HttpError(0, "cannot start the transfer of " + request.url);
    }
    const Id id = impl_->next_id++;
    impl_->running.emplace(id, std::move(entry));
    return id;
}

void HttpTransfers::abort(Id id) {
    auto it = impl_->running.find(id);
    if (it == impl_->running.end()) return;
    std::unique_ptr<Running> ended = std::move(it->second);
    impl_->running.erase(it);
    curl_multi_remove_handle(impl_->multi, ended->transfer.handle());
    impl_->recycle(std::move(ended));
}

void HttpTransfers::run_once(int wait_ms) {
    if (impl_->budget.limited()) {
        const auto now = CurlTransfer::Clock::now();
        if (impl_->budget.open(now)) {
            impl_->release_held();
        } else {
            wait_ms = std::min(wait_ms, impl_->budget.wait_ms(now));
        }
    }
    if (!impl_->running.empty()) {
        curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
    } else if (wait_ms > 0) {
        curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
    }
    int still_running = 0;
    curl_multi_perform(impl_->multi, &still_running);

    // Done handlers may start or abort transfers: collect first, then end each.
    std::vector<std::pair<Id, CURLcode>> ended;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(impl_->multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        for (const auto& [id, running] : impl_->running) {
            if (running->transfer.handle() == message->easy_handle) {
                ended.emplace_back(id, message->data.result);
                break;
            }
        }
    }
    // A transfer that waits without any data is ended here too, whether or not libcurl
    // called back meanwhile.
    const auto now = CurlTransfer::Clock::now();
    for (const auto& [id, running] : impl_->running) {
        if (running->transfer.expired(now)) ended.emplace_back(id, CURLE_ABORTED_BY_CALLBACK);
    }
    for (const auto& [id, code] : ended) impl_->end(id, code);
}

void HttpTransfers::wake() { curl_multi_wakeup(impl_->multi); }

size_t HttpTransfers::active() const { return impl_->running.size(); }

void HttpTransfers::set_rate_limit(long long bytes_per_s, size_t connections) {
    const auto now = CurlTransfer::Clock::now();
    const long long before = impl_->budget.limit();
    impl_->budget.set_limit(bytes_per_s, now);
    int receive = 0;
    if (impl_->budget.limited()) {
        // At least two of loopback's segments (16 KiB), so that a window never waits for an
        // ack.
        constexpr long long kLeast = 32 * 1024;
        constexpr long long kMost = 4 * 1024 * 1024;
        const long long share =
            bytes_per_s / 20 / static_cast<long long>(std::max<size_t>(connections, 1));
        receive = static_cast<int>(std::clamp(share, kLeast, kMost));
    } else {
        impl_->release_held();
    }
    impl_->receive_buffer = receive;
    // Only the limit's own changes, once a transfer may have made a connection: the share of
    // each connection also follows how many the download may use, which changes while a host
    // turns connections away.
    if (impl_->budget.limit() != before && impl_->next_id > 1) {
        impl_->limit_changed_at = now;
        impl_->fresh_left = impl_->max_connections;
    }
}

}  // namespace orrenta
