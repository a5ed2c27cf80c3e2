#include "service/http_transfers.h"

#include <map>
#include <vector>

#include "base/text.h"
#include "service/http_transfer.h"

namespace orrenta {

namespace {

// One running transfer with what it owns: its handle, its headers and its handlers.
struct Running {
    HttpTransfer transfer;
    std::unique_ptr<HeaderList> headers;
    StreamHandlers handlers;
    HttpTransfers::Done done;
    std::string range;  // of a range request, for libcurl to read while it runs
};

}  // namespace

struct HttpTransfers::Impl {
    CURLM* multi = nullptr;
    Id next_id = 1;
    std::map<Id, std::unique_ptr<Running>> running;
    // Handles of ended transfers, kept for their connection caches' sake and reused.
    std::vector<std::unique_ptr<Running>> spare;

    void end(Id id, CURLcode code) {
        auto it = running.find(id);
        if (it == running.end()) return;
        std::unique_ptr<Running> ended = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, ended->transfer.curl);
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
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

HttpTransfers::~HttpTransfers() {
    for (auto& [id, running] : impl_->running) {
        curl_multi_remove_handle(impl_->multi, running->transfer.curl);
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
    HttpTransfer& transfer = entry->transfer;
    transfer.prepare(request.url, request.timeout_s, entry->headers->list, request.chunk_size);
    transfer.handlers = &entry->handlers;
    transfer.fail_on_status = true;
    transfer.expansion = request.expansion;
    if (request.resume_from > 0) {
        transfer.accept_range = true;
        transfer.range_start = request.resume_from;
        // A range of an encoded body could not be decoded on its own: ask for the bytes.
        curl_easy_setopt(transfer.curl, CURLOPT_ACCEPT_ENCODING, nullptr);
        // A plain Range header: libcurl's own resume would fail on a server that ignores it,
        // and the caller wants that answer (the whole file) rather than a failure.
        entry->range = std::to_string(request.resume_from) + "-";
        curl_easy_setopt(transfer.curl, CURLOPT_RANGE, entry->range.c_str());
    }
    // Where the server may multiplex (HTTP/2 is offered over TLS), wait to learn whether it
    // does rather than open more connections; plain HTTP never does, and waiting there would
    // hold every transfer behind the first answer.
    if (lower_ascii(request.url.substr(0, 6)) == "https:") {
        curl_easy_setopt(transfer.curl, CURLOPT_PIPEWAIT, 1L);
    }
    transfer.start();
    if (curl_multi_add_handle(impl_->multi, transfer.curl) != CURLM_OK) {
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
    curl_multi_remove_handle(impl_->multi, ended->transfer.curl);
    impl_->recycle(std::move(ended));
}

void HttpTransfers::run_once(int wait_ms) {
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
            if (running->transfer.curl == message->easy_handle) {
                ended.emplace_back(id, message->data.result);
                break;
            }
        }
    }
    // A transfer that waits without any data is ended here too, whether or not libcurl
    // called back meanwhile.
    const auto now = HttpTransfer::Clock::now();
    for (const auto& [id, running] : impl_->running) {
        if (running->transfer.expired(now)) ended.emplace_back(id, CURLE_ABORTED_BY_CALLBACK);
    }
    for (const auto& [id, code] : ended) impl_->end(id, code);
}

void HttpTransfers::wake() { curl_multi_wakeup(impl_->multi); }

size_t HttpTransfers::active() const { return impl_->running.size(); }

}  // namespace orrenta
