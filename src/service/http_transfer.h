// One libcurl transfer with the rules every request of the launcher keeps. Shared by the
// blocking client and the parallel transfers; nothing outside the HTTP client includes it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "service/http_client.h"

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

struct HttpTransfer {
    using Clock = std::chrono::steady_clock;

    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Resets the handle (its connection cache stays) and sets the request's rules: protocols,
    // redirects, TLS, time-outs, decoding, callbacks. `header_list` must outlive the transfer.
    void prepare(const std::string& url, int timeout_s, curl_slist* header_list, size_t buffer);
    // Marks the transfer as started now, for its time-outs.
    void start();
    // The time-out that has run out by `now`, if any; the transfer is then to be ended.
    bool expired(Clock::time_point now);
    // After the transfer ended with `code`: throws its failure, or returns the final status.
    long conclude(CURLcode code);
    // Reports the final status once; false when it is an error status that ends the transfer.
    bool respond();

    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {0};

    const StreamHandlers* handlers = nullptr;
    std::string* sink = nullptr;
    size_t max_body = 0;              // of `sink`
    std::function<bool()> cancelled;  // of a whole-body call
    bool too_large = false;
    int deadline_s = 0;
    bool fail_on_status = true;
    bool accept_range = false;  // 206 and 416 are answers to a range request, not failures
    // The first byte that the request's Range asked for; -1 without a Range. A 206 is taken
    // only with a Content-Range that starts there.
    long long range_start = -1;
    long long answer_range_start = -1;  // of the final answer's Content-Range; -1: none
    std::optional<ExpansionLimit> expansion;
    bool responded = false;
    long failed_status = 0;
    long long decoded = 0;  // body bytes after decoding
    std::exception_ptr callback_error;

    // Each wait for data is bounded here rather than by curl's low-speed check: that one
    // averages over several seconds, so it notices a stall after some data seconds late, and
    // with short limits it cuts off transfers that never waited that long. Interim answers
    // ("100 Continue") are no data: they do not hold a transfer open.
    int timeout_s = 0;
    Clock::time_point last_activity;
    curl_off_t seen_down = 0;
    bool interim = false;   // the headers that arrive belong to an interim answer
    bool answered = false;  // a final answer's status line arrived
    bool timed_out = false;
    Clock::time_point started;
    bool past_deadline = false;

  private:
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t);
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static int on_socket(void*, curl_socket_t socket, curlsocktype purpose);
    bool over_expansion();
};

}  // namespace orrenta
