// One libcurl request with the rules every request of the launcher keeps (protocols,
// redirects, TLS, time-outs, decoding). Private to the HTTP client: only http_client.cpp and
// http_transfers.cpp include it (scripts/check-layers), so no other file sets a curl option.
//
// Thread: one thread at a time uses an object; its callbacks run inside curl_easy_perform or
// curl_multi_perform on that thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "service/http_client.h"
#include "service/rate_budget.h"

namespace orrenta {

// Initialises libcurl once for the process; any thread.
void http_global_init();

// The request headers as libcurl takes them, freed with the list.
struct HeaderList {
    explicit HeaderList(const Headers& headers, bool json_body = false);
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* list = nullptr;
};

// What one request asks for. A value: every field not set keeps its default, whatever the
// handle did before.
struct CurlRequest {
    std::string url;
    const curl_slist* headers = nullptr;  // not owned; must outlive the request
    int timeout_s = 30;                   // connecting, and each wait for data; 0: none
    int deadline_s = 0;                   // the whole request, connecting included; 0: none
    size_t buffer = 64 * 1024;            // the largest piece read from the socket
    // A status from 400 to 599 fails the request (as HttpError with that status).
    bool fail_on_status = true;
    // Above 0: only the bytes from this offset on (a Range request, with no encoding
    // offered); 206 and 416 are then answers, not failures.
    long long resume_from = 0;
    // 0 or more: the range ends at this byte (inclusive) and begins at resume_from, even
    // when that is 0.
    long long range_end = -1;
    // A bound on how far the decoded body may outgrow the bytes on the wire.
    std::optional<ExpansionLimit> expansion;
    // Where the body goes: handed to `handlers` as it arrives, or kept whole in `sink` up to
    // `max_body` bytes (past it the request fails with body_too_large_text).
    const StreamHandlers* handlers = nullptr;
    std::string* sink = nullptr;
    size_t max_body = 0;
    // Polled while the request runs (at least about once a second); true aborts it.
    std::function<bool()> cancelled;
    // Non-null: a POST of these bytes (must outlive the request).
    const std::string* post_body = nullptr;
    // Wait to learn whether the server multiplexes rather than open another connection.
    bool wait_for_multiplex = false;
    // Non-null: the body's pieces wait for this budget (shared by the transfers of one
    // thread); a piece that finds it empty holds the transfer until release().
    RateBudget* budget = nullptr;
    // Above 0: a new connection's receive buffer (SO_RCVBUF) in bytes, so that what the
    // system takes in ahead of the budget stays small; 0: the system's own, which grows.
    int receive_buffer = 0;
    // A new connection however many are cached (those cached have other receive buffers).
    bool fresh_connection = false;
    // Above 0: no cached connection older than this many whole seconds is reused.
    long max_connection_age_s = 0;
};

class CurlTransfer {
  public:
    using Clock = std::chrono::steady_clock;

    // Throws HttpError when libcurl cannot give a handle.
    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Sets the handle up for `request` and starts its clocks: everything of an earlier
    // request is gone except the connection cache.
    void begin(CurlRequest request);
    // The handle to perform or to add to a multi handle, between begin() and conclude().
    CURL* handle() const { return curl_; }
    // Whether a time-out has run out by `now`; the request is then to be ended, and
    // conclude() reports that time-out.
    bool expired(Clock::time_point now);
    // Whether the transfer waits for its budget.
    bool held() const { return attempt_.held; }
    // Lets a held transfer go on; its waiting piece is delivered at once, inside this call.
    void release();
    // After the request ended with `code`: throws its failure (what a handler threw, as it
    // was thrown; else an HttpError), or returns the final status.
    long conclude(CURLcode code);

  private:
    // Why a request failed, recorded once where it is first known.
    enum class Failure { none, thrown, stalled, past_deadline, too_large, status };

    // The first failure wins; later ones are consequences of it.
    void _fail(Failure kind, std::string text, long status = 0);
    // What a handler threw, or a failure that is no HTTP error (a body that decodes too large):
    // passed on to the caller as it is.
    void _fail(std::exception_ptr thrown);
    // Reports the final status once; false when it is an error status that ends the request.
    bool _respond();
    bool _over_expansion();
    bool _ranged() const { return request_.resume_from > 0 || request_.range_end >= 0; }

    static int _on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t);
    static size_t _on_header(char* data, size_t size, size_t count, void* self);
    static size_t _on_write(char* data, size_t size, size_t count, void* self);
    static int _on_socket(void* self, curl_socket_t socket, curlsocktype purpose);

    CURL* curl_ = nullptr;
    CurlRequest request_;
    std::string range_;  // of a range request, for libcurl to read while it runs

    // The attempt: reset as a whole by begin().
    struct Attempt {
        char error[CURL_ERROR_SIZE] = {0};
        Failure failure = Failure::none;
        std::string failure_text;
        long failure_status = 0;
        std::exception_ptr thrown;
        // Each wait for data is bounded here rather than by curl's low-speed check: that
        // one averages over several seconds, so it notices a stall after some data seconds
        // late, and with short limits it cuts off transfers that never waited that long.
        // Interim answers ("100 Continue") are no data: they do not hold a request open.
        Clock::time_point started;
        Clock::time_point last_activity;
        curl_off_t seen_down = 0;
        bool interim = false;   // the headers that arrive belong to an interim answer
        bool answered = false;  // a final answer's status line arrived
        bool responded = false;
        bool held = false;                  // paused for the budget
        std::optional<long> retry_after_s;  // of the final answer, in seconds
        long long answer_range_start = -1;  // of the final answer's Content-Range; -1: none
        long long decoded = 0;              // body bytes after decoding
    } attempt_;
};

}  // namespace orrenta
