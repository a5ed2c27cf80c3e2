// The one HTTP client of the launcher (libcurl). Blocking calls, for background threads only.
//
// - Time-outs bound connecting and each wait for data (`timeout_s` without a byte). A call
//   whose body is read whole is also bounded as a whole (CallLimits::deadline_s) and in size
//   (CallLimits::max_body), so a trickling or endless answer cannot hold or fill the launcher;
//   a stream has a deadline only when its caller gives one.
// - Bodies are asked for and decoded in every encoding libcurl knows (gzip, deflate, br,
//   zstd as built in): callers always see the decoded bytes; an encoding that cannot be
//   decoded fails the call.
// - Only http and https, also on redirects (at most 10); TLS peer and host always verified;
//   an Authorization header is never sent on to another host after a redirect.
// - A status from 400 to 599 fails with HttpError carrying the status (unless asked not to);
//   other failures carry curl's own error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/json.h"

namespace orrenta {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpError : public std::runtime_error {
  public:
    // `status` is 0 for a failure of the exchange itself (connection, time-out, TLS, ...).
    HttpError(long status, const std::string& message, bool broken_off = false,
              std::optional<long> retry_after_s = std::nullopt)
        : std::runtime_error(message),
          status_(status),
          broken_off_(broken_off),
          retry_after_s_(retry_after_s) {}
    long status() const { return status_; }
    bool is_status() const { return status_ != 0; }
    // The answer had begun when its connection broke, closed early or stalled: another
    // attempt may well succeed, unlike a refused connection or an error status.
    bool broken_off() const { return broken_off_; }
    // The seconds of an error status's Retry-After header, as sent (unbounded).
    std::optional<long> retry_after_s() const { return retry_after_s_; }
    // No connection could be made or kept up to an answer (refused, unreachable, a name that
    // did not resolve, a connection lost or silent before its answer): the network may be down.
    static HttpError no_connection(const std::string& message) {
        HttpError error(0, message);
        error.no_connection_ = true;
        return error;
    }
    bool no_connection() const { return no_connection_; }

  private:
    long status_;
    bool broken_off_;
    std::optional<long> retry_after_s_;
    bool no_connection_ = false;
};

// Bounds of a call whose body is read whole.
struct CallLimits {
    static constexpr size_t kJsonBody = 8 * 1024 * 1024;        // account, order, manifest
    static constexpr size_t kCatalogueBody = 64 * 1024 * 1024;  // the whole store
    size_t max_body = kJsonBody;
    int deadline_s = 60;  // the whole call, connecting included; 0 for none
    // Optional, as StreamHandlers::cancelled: polled while the call runs; true aborts it with
    // an HttpError of status 0.
    std::function<bool()> cancelled{};
};

// How far a decoded body (gzip, br, ...) may outgrow the bytes that came over the wire:
// at most `allowance` + `ratio` x wire bytes. Past it the call fails with
// "decoded body grew past ...": a small compressed answer cannot fill the disk.
struct ExpansionLimit {
    long long allowance = 0;
    long long ratio = 0;
};

// "response too large: more than {limit} bytes", the failure of a body over its cap.
std::string body_too_large_text(size_t limit);

struct StreamHandlers {
    // Once per request, before the first chunk (after the transfer when the body is empty):
    // the final status and the Content-Length, -1 when not given. Interim answers
    // ("100 Continue") are not reported. An exception thrown here ends the transfer as one
    // thrown by on_chunk does.
    std::function<void(long status, long long content_length)> on_response;
    // Every non-empty piece of the body as it arrives. An exception thrown here aborts the
    // transfer and reaches the caller of stream_get unchanged.
    std::function<void(const char* data, size_t size)> on_chunk;
    // Optional: polled while the transfer runs, also while it waits for data (at least about
    // once a second); true aborts it with an HttpError of status 0.
    std::function<bool()> cancelled;
};

class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse get(const std::string& url, const Headers& headers, int timeout_s,
                     bool fail_on_status = true, const CallLimits& limits = {});
    // Sends `body` as application/json.
    HttpResponse post_json(const std::string& url, const Json& body, const Headers& headers,
                           int timeout_s, bool fail_on_status = true,
                           const CallLimits& limits = {});
    // Streams the body to `handlers`, in pieces of at most `chunk_size` bytes, within
    // `deadline_s` seconds as a whole when it is above 0. Connections stay open between
    // calls on the same client. Many streams at once: HttpTransfers (service/http_transfers.h).
    void stream_get(const std::string& url, const Headers& headers, int timeout_s,
                    const StreamHandlers& handlers, size_t chunk_size = 8192, int deadline_s = 0);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-off requests on a fresh client.
HttpResponse http_get(const std::string& url, const Headers& headers, int timeout_s,
                      bool fail_on_status = true, const CallLimits& limits = {});
HttpResponse http_post_json(const std::string& url, const Json& body, const Headers& headers,
                            int timeout_s, bool fail_on_status = true,
                            const CallLimits& limits = {});

}  // namespace orrenta
