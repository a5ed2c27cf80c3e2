/*
 * Runs one libcurl easy transfer under the launcher's rules and turns its ending into a status or
 * an exception. prepare resets the handle and the per-request fields, and start stamps the clocks.
 * From then on libcurl drives the static callbacks: on_header follows status lines and
 * Content-Range, and on_write checks the status once through respond, then feeds the sink or
 * handlers within the size and expansion caps. on_progress polls cancellation and the time-outs.
 * Callbacks only record a failure in fields and abort, and conclude, called after the transfer
 * ends, throws the recorded failure in a fixed order or returns the final status.
 */
#include "service/http_transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace orrenta {

namespace {

// The message of each HttpError raised for an error status, both from respond's early stop and
// from conclude.
std::string status_message(long status) {
    return "The requested URL returned error: " + std::to_string(status);
}

// The status of a status line ("HTTP/1.1 100 Continue"), or 0 for any other header line.
long status_of_line(const char* data, size_t size) {
    // "HTTP/2 200\r\n" is exactly 12 bytes, the shortest status line this accepts; the compares
    // stay within `size` because header lines are not NUL-terminated.
    if (size < 12 || std::strncmp(data, "HTTP/", 5) != 0) return 0;
    const char* space = static_cast<const char*>(std::memchr(data, ' ', size));
    // The space must be followed by at least three more bytes, so reading space[1] to space[3]
    // stays inside the line.
    if (space == nullptr || data + size - space < 4) return 0;
    long status = 0;
    // For "HTTP/1.1 404 Not Found" the digits build 4, then 40, then 404; a non-digit among them
    // makes it no status line.
    for (int i = 1; i <= 3; ++i) {
        if (space[i] < '0' || space[i] > '9') return 0;
        status = status * 10 + (space[i] - '0');
    }
    return status;
}

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" header line; nothing for any
// other line, -1 for such a line whose value cannot be read.
std::optional<long long> content_range_start(const char* data, size_t size) {
    // Compared without regard to case, as header names are; sizeof minus 1 leaves out the
    // terminating NUL.
    static const char kName[] = "content-range:";
    const size_t name_size = sizeof kName - 1;
    if (size < name_size || ::strncasecmp(data, kName, name_size) != 0) return std::nullopt;
    size_t i = name_size;
    while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    // A line that is too short, or that is in another unit, gives -1, which respond later treats
    // as a 206 that does not say where it starts.
    if (size - i < 6 || ::strncasecmp(data + i, "bytes ", 6) != 0) return -1;
    i += 6;
    // start stays -1 until a digit is read, so a value with no digits ends as -1.
    long long start = -1;
    for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
        const int digit = data[i] - '0';
        // Stops before start * 10 + digit could pass the largest long long; on the first digit
        // start is -1, so the test cannot fire.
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

}  // namespace

// call_once makes concurrent first callers wait for a single curl_global_init; later calls return
// at once.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpTransfer::HttpTransfer() {
    http_global_init();
    curl = curl_easy_init();
    if (curl == nullptr) throw HttpError(0, "cannot start the HTTP client");
}

HttpTransfer::~HttpTransfer() { curl_easy_cleanup(curl); }

// Also polled while no data arrives, so it ends stalls and honours a cancel request.
int HttpTransfer::on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t) {
    // A cancel from the stream's handlers or from a whole-body call aborts before the time-outs
    // are looked at; returning 1 makes libcurl stop the transfer.
    auto* transfer = static_cast<HttpTransfer*>(self);
    if (transfer->handlers != nullptr && transfer->handlers->cancelled &&
        transfer->handlers->cancelled()) {
        return 1;
    }
    if (transfer->cancelled && transfer->cancelled()) return 1;
    const auto now = Clock::now();
    // Only a change in the count of downloaded bytes renews last_activity, so repeated polls
    // during a stall leave it in place and expired can see the stall.
    if (down != transfer->seen_down) {
        transfer->seen_down = down;
        transfer->last_activity = now;
    }
    return transfer->expired(now) ? 1 : 0;
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    // size * count is the length of this one header line.
    const long status = status_of_line(data, size * count);
    // Headers of an interim answer keep nothing alive: a server that sends "100 Continue"
    // forever is waited for no longer than one that sends nothing.
    if (status != 0) transfer->interim = status < 200;
    // answered is never cleared here, so once a final status line arrives, a later break counts as
    // broken_off in conclude.
    if (status >= 200) transfer->answered = true;
    // Each answer (a redirect, then the final one) brings its own headers.
    if (status != 0) transfer->answer_range_start = -1;
    // The start is taken only after the reset above, and only from the headers of the answer now
    // arriving.
    if (const auto start = content_range_start(data, size * count)) {
        transfer->answer_range_start = *start;
    }
    if (!transfer->interim) transfer->last_activity = Clock::now();
    return size * count;
}

size_t HttpTransfer::on_write(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    try {
        // respond runs once, at the first body callback, when the final answer's headers are all
        // in, so an error status stops the transfer before any body byte reaches the sink or the
        // handlers.
        if (!transfer->responded && !transfer->respond()) return 0;
        // Returning 0 here matches the size given, so libcurl does not take it as an error.
        if (bytes == 0) return 0;
        transfer->decoded += static_cast<long long>(bytes);
        if (transfer->over_expansion()) return 0;
        if (transfer->sink != nullptr) {
            // Comparing against the room left, rather than adding, keeps the sum from overflowing.
            // With an 8 MiB cap and 10 bytes of room, a 20-byte piece sets too_large, and the sink
            // stays within max_body.
            if (bytes > transfer->max_body - transfer->sink->size()) {
                transfer->too_large = true;
                return 0;
            }
            transfer->sink->append(data, bytes);
        }
        if (transfer->handlers != nullptr && transfer->handlers->on_chunk) {
            transfer->handlers->on_chunk(data, bytes);
        }
    } catch (...) {
        transfer->callback_error = std::current_exception();
        return 0;
    }
    return bytes;
}

int HttpTransfer::on_socket(void*, curl_socket_t socket, curlsocktype purpose) {
    // Only the socket of an HTTP connection is tuned; the setsockopt result is ignored, so a
    // refusal leaves the connection as it is.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        // Segments of at most 16 KiB: with loopback's 64 KiB ones an answer a little larger
        // than a new connection's receive window waits for the delayed ack (40 ms) before its
        // last bytes, since the window is only ever reopened by whole segments. Links with
        // smaller segments (every real network) are unchanged.
        const int segment = 16 * 1024;
        ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    return CURL_SOCKOPT_OK;
}

bool HttpTransfer::over_expansion() {
    if (!expansion) return false;
    curl_off_t wire = 0;
    // wire counts the bytes received so far, before decoding.
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    long long allowed = 0;
    // With allowance 1,048,576 and ratio 100, 10,000 wire bytes allow 2,048,576 decoded bytes. If
    // the product or the sum overflows, the bound is beyond any count decoded can reach, so the
    // transfer goes on.
    if (__builtin_mul_overflow(static_cast<long long>(wire), expansion->ratio, &allowed) ||
        __builtin_add_overflow(allowed, expansion->allowance, &allowed) || decoded <= allowed) {
        return false;
    }
    callback_error = std::make_exception_ptr(
        std::runtime_error("decoded body grew past " + std::to_string(allowed) + " bytes from " +
                           std::to_string(wire) + " bytes received"));
    return true;
}

bool HttpTransfer::respond() {
    responded = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 206 is checked before fail_on_status, so a misplaced range fails even when error statuses
    // are wanted back.
    if (status == 206) {
        if (auto wrong = partial_answer_failure(range_start, answer_range_start)) {
            callback_error = std::make_exception_ptr(HttpError(status, *wrong));
            return false;
        }
    }
    // 416 is let through only for a range request, where it answers the range asked for rather
    // than failing the call.
    const bool range_answer = accept_range && (status == 206 || status == 416);
    if (fail_on_status && status >= 400 && status <= 599 && !range_answer) {
        failed_status = status;
        return false;
    }
    if (handlers != nullptr && handlers->on_response) {
        // Stays -1 when libcurl knows no Content-Length.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        handlers->on_response(status, static_cast<long long>(length));
    }
    return true;
}

void HttpTransfer::prepare(const std::string& url, int timeout, curl_slist* header_list,
                           size_t buffer) {
    // The reset clears every option set before, which is why the full set follows.
    curl_easy_reset(curl);  // keeps the connection cache
    // Cleared so that conclude's test of error[0] cannot pick up an earlier request's message.
    error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only connecting is bounded by libcurl; each wait for data is bounded by expired, polled from
    // on_progress.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "OrrentaGames/1.0");
    // "" offers every encoding built in and decodes the answer; an unknown one fails.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(buffer));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    // Without this, libcurl would not call on_progress, and neither stalls nor cancels would be
    // noticed while no data arrives.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Lets code that holds only the handle get back to this transfer through CURLINFO_PRIVATE.
    curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &HttpTransfer::on_socket);
    // One handle serves request after request, so the per-request fields go back to their defaults
    // here, and the caller sets its own after prepare.
    timeout_s = timeout;
    seen_down = 0;
    interim = false;
    answered = false;
    timed_out = false;
    past_deadline = false;
    deadline_s = 0;
    handlers = nullptr;
    sink = nullptr;
    max_body = 0;
    cancelled = nullptr;
    too_large = false;
    accept_range = false;
    range_start = -1;
    answer_range_start = -1;
    expansion.reset();
    responded = false;
    failed_status = 0;
    decoded = 0;
    callback_error = nullptr;
}

// Both clocks start from one reading, so the first wait for data and the whole deadline begin
// together.
void HttpTransfer::start() { last_activity = started = Clock::now(); }

bool HttpTransfer::expired(Clock::time_point now) {
    // The wait for data is tested first, so when both have run out the report is of no data. With
    // timeout_s 30 and nothing for 31 seconds, timed_out is set.
    if (timeout_s > 0 && now - last_activity > std::chrono::seconds(timeout_s)) {
        timed_out = true;
    } else if (deadline_s > 0 && now - started > std::chrono::seconds(deadline_s)) {
        past_deadline = true;
    }
    return timed_out || past_deadline;
}

long HttpTransfer::conclude(CURLcode code) {
    // A recorded callback failure wins over everything else, since the abort code libcurl returned
    // for it says nothing of its cause.
    if (callback_error) std::rethrow_exception(callback_error);
    if (timed_out) {
        throw HttpError(
            0,
            "Operation timed out: no data received for " + std::to_string(timeout_s) + " seconds",
            answered);
    }
    if (past_deadline) {
        throw HttpError(0, "Operation timed out: no complete answer within " +
                               std::to_string(deadline_s) + " seconds");
    }
    if (too_large) throw HttpError(0, body_too_large_text(max_body));
    if (failed_status != 0) throw HttpError(failed_status, status_message(failed_status));
    if (code != CURLE_OK) {
        // Only breaks after a final answer began count as broken_off; a refused or unresolved
        // connection does not.
        const bool broken = answered && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                                         code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                                         code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM ||
                                         code == CURLE_OPERATION_TIMEDOUT);
        // The error buffer's detailed message is preferred over the generic text for the code.
        throw HttpError(0, error[0] != '\0' ? std::string(error) : curl_easy_strerror(code),
                        broken);
    }
    // An answer with an empty body never reaches on_write, so its status is checked here; a 404
    // with no body still fails.
    if (!responded && !respond()) {
        // respond may have recorded a misplaced-range failure, which is thrown in place of the
        // status message.
        if (callback_error) std::rethrow_exception(callback_error);
        throw HttpError(failed_status, status_message(failed_status));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace orrenta
