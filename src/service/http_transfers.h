// Many streaming GETs at once, driven by one thread (libcurl multi): connections are reused
// from one transfer to the next, several are opened per host for HTTP/1.1, and transfers
// share one connection where the server multiplexes (HTTP/2). Every transfer keeps the rules
// of HttpClient::stream_get (protocols, redirects, TLS, decoding, the bound on each wait for
// data, interim answers that keep nothing alive).
//
// Thread: one thread owns the object and calls everything but wake(); every handler runs on
// that thread, inside run_once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/http_client.h"

namespace orrenta {

class HttpTransfers {
  public:
    using Id = std::uint64_t;

    struct Request {
        std::string url;
        Headers headers;
        int timeout_s = 30;  // connecting, and each wait for data
        size_t chunk_size = 8192;
        // Above 0: asks only for the bytes from this offset on (a Range request, with no
        // encoding offered). The answer's status tells what came: 206 the range, 200 the whole
        // body, 416 nothing usable; none of them fails the transfer.
        long long resume_from = 0;
        // 0 or more: the range ends at this byte (inclusive), and is asked for even from 0.
        long long range_end = -1;
        // A bound on how far the decoded body may outgrow the bytes on the wire.
        std::optional<ExpansionLimit> expansion;
    };

    // After the last chunk (nullptr) or with the transfer's failure: an HttpError as
    // HttpClient throws it, or what a handler threw. Runs once, unless the transfer was aborted.
    using Done = std::function<void(std::exception_ptr failure)>;

    // At most `max_host_connections` connections to one host at a time.
    explicit HttpTransfers(long max_host_connections);
    ~HttpTransfers();
    HttpTransfers(const HttpTransfers&) = delete;
    HttpTransfers& operator=(const HttpTransfers&) = delete;

    // Adds a transfer; it begins in the next run_once. Throws HttpError when libcurl refuses it.
    Id start(const Request& request, StreamHandlers handlers, Done done);
    // Ends a transfer at once; its Done never runs. Unknown ids are ignored.
    void abort(Id id);
    // Waits at most `wait_ms` for the network (or wake), then moves every transfer on:
    // handlers and Done run here. Ends transfers whose wait for data has run out.
    void run_once(int wait_ms);
    // Any thread: ends the wait of a running run_once early.
    void wake();
    // Transfers started and not yet done or aborted.
    size_t active() const;
    // Above 0: the bytes per second that all transfers together may receive, from the next
    // run_once on (running transfers too); 0 or less: no limit. While limited, the
    // connections opened from now on (`connections` of them at most at once) hold about a
    // twentieth of a second of it between them in their receive buffers: the system's own
    // buffers would take in megabytes past the limit in a download's first second. Once the
    // limit changes (set, changed or lifted), later transfers reuse no connection made before;
    // running ones keep theirs until they end.
    void set_rate_limit(long long bytes_per_s, size_t connections = 1);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orrenta
