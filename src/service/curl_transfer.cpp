#include "service/curl_transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orrenta {

namespace {

std::string status_message(long status) {
    return "The requested URL returned error: " + std::to_string(status);
}

// The status of a status line ("HTTP/1.1 100 Continue"), or 0 for any other header line.
long status_of_line(const char* data, size_t size) {
    if (size < 12 || std::strncmp(data, "HTTP/", 5) != 0) return 0;
    const char* space = static_cast<const char*>(std::memchr(data, ' ', size));
    if (space == nullptr || data + size - space < 4) return 0;
    long status = 0;
    for (int i = 1; i <= 3; ++i) {
        if (space[i] < '0' || space[i] > '9') return 0;
        status = status * 10 + (space[i] - '0');
    }
    return status;
}

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" header line; nothing for any
// other line, -1 for such a line whose value cannot be read.
std::optional<long long> content_range_start(const char* data, size_t size) {
    static const char kName[] = "content-range:";
    const size_t name_size = sizeof kName - 1;
    if (size < name_size || ::strncasecmp(data, kName, name_size) != 0) return std::nullopt;
    size_t i = name_size;
    while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    if (size - i < 6 || ::strncasecmp(data + i, "bytes ", 6) != 0) return -1;
    i += 6;
    long long start = -1;
    for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
        const int digit = data[i] - '0';
        if (start > (std::numeric_limits<long long>::max() - digit) / 10) return -1;
        start = (start < 0 ? 0 : start * 10) + digit;
    }
    return i < size && data[i] == '-' ? start : -1;
}

// Why a 206 answer cannot be used, or nothing. Only the range that was asked for is part of
// the file where the caller puts it: any other part, or one that does not say where it
// starts, would be written as the whole file or at the wrong place.
std::optional<std::string> partial_answer_failure(long long asked_from, long long answer_from) {
    if (asked_from < 0) {
        return std::string(
            "the server sent part of the file (206 Partial Content) when the "
            "whole file was asked for");
    }
    if (answer_from < 0) {
        return "the server sent part of the file without a Content-Range that says where it "
               "starts (bytes from " +
               std::to_string(asked_from) + " on were asked for)";
    }
    if (answer_from != asked_from) {
        return "the server sent the file from byte " + std::to_string(answer_from) +
               " when bytes from " + std::to_string(asked_from) + " on were asked for";
    }
    return std::nullopt;
}

// The seconds of a "Retry-After: 120" header line; nothing for another line or a date.
std::optional<long> retry_after_of_line(const char* data, size_t size) {
    static constexpr char kName[] = "retry-after:";
    const size_t name_length = sizeof kName - 1;
    if (size <= name_length || strncasecmp(data, kName, name_length) != 0) return std::nullopt;
    size_t at = name_length;
    while (at < size && (data[at] == ' ' || data[at] == '\t')) ++at;
    long seconds = 0;
    size_t digits = 0;
    for (; at < size && data[at] >= '0' && data[at] <= '9' && digits < 9; ++at, ++digits) {
        seconds = seconds * 10 + (data[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    return seconds;
}

// No connection, or none that lasted until an answer began (an empty reply included: what a
// restarting host or its front end sends).
bool lost_connection(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_OPERATION_TIMEDOUT ||
           code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

// A connection broken off after the answer began: the caller may continue where it stopped.
bool broken_off(CURLcode code) {
    return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_GOT_NOTHING || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM ||
           code == CURLE_OPERATION_TIMEDOUT;
}

}  // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HeaderList::HeaderList(const Headers& headers, bool json_body) {
    for (const auto& [name, value] : headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (json_body) {
        list = curl_slist_append(list, "Content-Type: application/json");
        list = curl_slist_append(list, "Expect:");
    }
}

HeaderList::~HeaderList() { curl_slist_free_all(list); }

CurlTransfer::CurlTransfer() {
    http_global_init();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw HttpError(0, "cannot start the HTTP client");
}

CurlTransfer::~CurlTransfer() { curl_easy_cleanup(curl_); }

void CurlTransfer::begin(CurlRequest request) {
    request_ = std::move(request);
    attempt_ = Attempt();
    CURL* curl = curl_;
    curl_easy_reset(curl);  // keeps the connection cache
    curl_easy_setopt(curl, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, attempt_.error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request_.timeout_s));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "OrrentaGames/1.0");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request_.headers);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request_.buffer));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTransfer::_on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlTransfer::_on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::_on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &CurlTransfer::_on_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this);
    if (_ranged()) {
        // A range of an encoded body could not be decoded on its own: ask for the bytes. A
        // plain Range header: libcurl's own resume would fail on a server that ignores it,
        // and the caller wants that answer (the whole file) rather than a failure.
        range_ = std::to_string(request_.resume_from) + "-";
        if (request_.range_end >= 0) range_ += std::to_string(request_.range_end);
        curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
    } else {
        // "" offers every encoding built in and decodes the answer; an unknown one fails.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    }
    if (request_.post_body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.post_body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_.post_body->c_str());
    }
    if (request_.wait_for_multiplex) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    // Set each time: the handle is reused for later requests.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, request_.fresh_connection ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXLIFETIME_CONN, request_.max_connection_age_s);
    attempt_.last_activity = attempt_.started = Clock::now();
}

void CurlTransfer::_fail(Failure kind, std::string text, long status) {
    assert(kind != Failure::none && kind != Failure::thrown);
    if (attempt_.failure != Failure::none) return;
    attempt_.failure = kind;
    attempt_.failure_text = std::move(text);
    attempt_.failure_status = status;
}

void CurlTransfer::_fail(std::exception_ptr thrown) {
    if (attempt_.failure != Failure::none) return;
    attempt_.failure = Failure::thrown;
    attempt_.thrown = std::move(thrown);
}

// Also polled while no data arrives, so it ends stalls and honours a cancel request.
int CurlTransfer::_on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    const CurlRequest& request = transfer->request_;
    if (request.handlers != nullptr && request.handlers->cancelled &&
        request.handlers->cancelled()) {
        return 1;
    }
    if (request.cancelled && request.cancelled()) return 1;
    const auto now = Clock::now();
    if (down != transfer->attempt_.seen_down) {
        transfer->attempt_.seen_down = down;
        transfer->attempt_.last_activity = now;
    }
    return transfer->expired(now) ? 1 : 0;
}

size_t CurlTransfer::_on_header(char* data, size_t size, size_t count, void* self) {
    Attempt& attempt = static_cast<CurlTransfer*>(self)->attempt_;
    const long status = status_of_line(data, size * count);
    // Headers of an interim answer keep nothing alive: a server that sends "100 Continue"
    // forever is waited for no longer than one that sends nothing.
    if (status != 0) attempt.interim = status < 200;
    if (status >= 200) attempt.answered = true;
    // Each answer (a redirect, then the final one) brings its own headers.
    if (status != 0) {
        attempt.retry_after_s.reset();
        attempt.answer_range_start = -1;
    }
    if (auto seconds = retry_after_of_line(data, size * count)) attempt.retry_after_s = seconds;
    if (auto start = content_range_start(data, size * count)) attempt.answer_range_start = *start;
    if (!attempt.interim) attempt.last_activity = Clock::now();
    return size * count;
}

size_t CurlTransfer::_on_write(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    const CurlRequest& request = transfer->request_;
    Attempt& attempt = transfer->attempt_;
    const size_t bytes = size * count;
    attempt.last_activity = Clock::now();
    try {
        if (!attempt.responded && !transfer->_respond()) return 0;
        if (bytes == 0) return 0;
        if (request.budget != nullptr &&
            !request.budget->take(static_cast<long long>(bytes), attempt.last_activity)) {
            // libcurl keeps the piece and hands it over again once released.
            attempt.held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        attempt.decoded += static_cast<long long>(bytes);
        if (transfer->_over_expansion()) return 0;
        if (request.sink != nullptr) {
            if (bytes > request.max_body - request.sink->size()) {
                transfer->_fail(Failure::too_large, body_too_large_text(request.max_body));
                return 0;
            }
            request.sink->append(data, bytes);
        }
        if (request.handlers != nullptr && request.handlers->on_chunk) {
            request.handlers->on_chunk(data, bytes);
        }
    } catch (...) {
        transfer->_fail(std::current_exception());
        return 0;
    }
    return bytes;
}

int CurlTransfer::_on_socket(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int receive = static_cast<CurlTransfer*>(self)->request_.receive_buffer;
        if (receive > 0) ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
        // Segments of at most 16 KiB: with loopback's 64 KiB ones an answer a little larger
        // than a new connection's receive window waits for the delayed ack (40 ms) before its
        // last bytes, since the window is only ever reopened by whole segments. Links with
        // smaller segments (every real network) are unchanged.
        const int segment = 16 * 1024;
        ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    return CURL_SOCKOPT_OK;
}

bool CurlTransfer::_over_expansion() {
    const auto& expansion = request_.expansion;
    if (!expansion) return false;
    curl_off_t wire = 0;
    curl_easy_getinfo(curl_, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    long long allowed = 0;
    if (__builtin_mul_overflow(static_cast<long long>(wire), expansion->ratio, &allowed) ||
        __builtin_add_overflow(allowed, expansion->allowance, &allowed) ||
        attempt_.decoded <= allowed) {
        return false;
    }
    _fail(std::make_exception_ptr(std::runtime_error("decoded body grew past " +
                                                     std::to_string(allowed) + " bytes from " +
                                                     std::to_string(wire) + " bytes received")));
    return true;
}

bool CurlTransfer::_respond() {
    attempt_.responded = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        const long long asked_from = _ranged() ? request_.resume_from : -1;
        if (auto wrong = partial_answer_failure(asked_from, attempt_.answer_range_start)) {
            _fail(Failure::status, *wrong, status);
            return false;
        }
    }
    const bool range_answer = _ranged() && (status == 206 || status == 416);
    if (request_.fail_on_status && status >= 400 && status <= 599 && !range_answer) {
        _fail(Failure::status, status_message(status), status);
        return false;
    }
    if (request_.handlers != nullptr && request_.handlers->on_response) {
        curl_off_t length = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        request_.handlers->on_response(status, static_cast<long long>(length));
    }
    return true;
}

void CurlTransfer::release() {
    if (!attempt_.held) return;
    attempt_.held = false;
    // Waiting for the budget is no stall.
    attempt_.last_activity = Clock::now();
    curl_easy_pause(curl_, CURLPAUSE_CONT);
}

bool CurlTransfer::expired(Clock::time_point now) {
    if (attempt_.held) attempt_.last_activity = now;
    if (attempt_.failure == Failure::stalled || attempt_.failure == Failure::past_deadline) {
        return true;
    }
    if (request_.timeout_s > 0 &&
        now - attempt_.last_activity > std::chrono::seconds(request_.timeout_s)) {
        _fail(Failure::stalled, "Operation timed out: no data received for " +
                                    std::to_string(request_.timeout_s) + " seconds");
        return true;
    }
    if (request_.deadline_s > 0 &&
        now - attempt_.started > std::chrono::seconds(request_.deadline_s)) {
        _fail(Failure::past_deadline, "Operation timed out: no complete answer within " +
                                          std::to_string(request_.deadline_s) + " seconds");
        return true;
    }
    return false;
}

long CurlTransfer::conclude(CURLcode code) {
    switch (attempt_.failure) {
        case Failure::none:
            break;
        case Failure::thrown:
            std::rethrow_exception(attempt_.thrown);
        case Failure::stalled:
            // The answer had begun: what came may be continued.
            if (!attempt_.answered) throw HttpError::no_connection(attempt_.failure_text);
            throw HttpError(0, attempt_.failure_text, true);
        case Failure::status:
            throw HttpError(attempt_.failure_status, attempt_.failure_text, false,
                            attempt_.retry_after_s);
        case Failure::past_deadline:
        case Failure::too_large:
            throw HttpError(0, attempt_.failure_text);
    }
    if (code != CURLE_OK) {
        const std::string text =
            attempt_.error[0] != '\0' ? std::string(attempt_.error) : curl_easy_strerror(code);
        if (!attempt_.answered && lost_connection(code)) throw HttpError::no_connection(text);
        throw HttpError(0, text, attempt_.answered && broken_off(code));
    }
    if (!attempt_.responded && !_respond()) {
        throw HttpError(attempt_.failure_status, attempt_.failure_text, false,
                        attempt_.retry_after_s);
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace orrenta
