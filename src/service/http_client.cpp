#include "service/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

namespace orrenta {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string status_message(long status) {
    return "The requested URL returned error: " + std::to_string(status);
}

}  // namespace

std::string body_too_large_text(size_t limit) {
    return "response too large: more than " + std::to_string(limit) + " bytes";
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {0};

    // State of the running transfer.
    const StreamHandlers* handlers = nullptr;
    std::string* sink = nullptr;
    size_t max_body = 0;              // of `sink`
    std::function<bool()> cancelled;  // of a whole-body call
    bool too_large = false;
    int deadline_s = 0;
    bool fail_on_status = true;
    bool responded = false;
    long failed_status = 0;
    std::exception_ptr callback_error;

    // Each wait for data is bounded here rather than by curl's low-speed check: that one
    // averages over several seconds, so it notices a stall after some data seconds late, and
    // with short limits it cuts off transfers that never waited that long.
    using Clock = std::chrono::steady_clock;
    int timeout_s = 0;
    Clock::time_point last_activity;
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    bool timed_out = false;
    Clock::time_point started;
    bool past_deadline = false;

    // Also polled while no data arrives, so it ends stalls and honours a cancel request.
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->handlers != nullptr && impl->handlers->cancelled && impl->handlers->cancelled()) {
            return 1;
        }
        if (impl->cancelled && impl->cancelled()) return 1;
        const auto now = Clock::now();
        if (down != impl->seen_down || up != impl->seen_up) {
            impl->seen_down = down;
            impl->seen_up = up;
            impl->last_activity = now;
        }
        if (impl->timeout_s > 0 &&
            now - impl->last_activity > std::chrono::seconds(impl->timeout_s)) {
            impl->timed_out = true;
            return 1;
        }
        if (impl->deadline_s > 0 && now - impl->started > std::chrono::seconds(impl->deadline_s)) {
            impl->past_deadline = true;
            return 1;
        }
        return 0;
    }

    static size_t on_header(char*, size_t size, size_t count, void* self) {
        static_cast<Impl*>(self)->last_activity = Clock::now();
        return size * count;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const size_t bytes = size * count;
        impl->last_activity = Clock::now();
        try {
            if (!impl->responded && !impl->respond()) return 0;
            if (bytes == 0) return 0;
            if (impl->sink != nullptr) {
                if (bytes > impl->max_body - impl->sink->size()) {
                    impl->too_large = true;
                    return 0;
                }
                impl->sink->append(data, bytes);
            }
            if (impl->handlers != nullptr && impl->handlers->on_chunk) {
                impl->handlers->on_chunk(data, bytes);
            }
        } catch (...) {
            impl->callback_error = std::current_exception();
            return 0;
        }
        return bytes;
    }

    // Reports the final status once; false when it is an error status that ends the transfer.
    bool respond() {
        responded = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (fail_on_status && status >= 400 && status <= 599) {
            failed_status = status;
            return false;
        }
        if (handlers != nullptr && handlers->on_response) {
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            handlers->on_response(status, static_cast<long long>(length));
        }
        return true;
    }

    void prepare(const std::string& url, int timeout_s, curl_slist* header_list, size_t buffer) {
        curl_easy_reset(curl);  // keeps the connection cache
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
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "OrrentaGames/1.0");
        // "" offers every encoding built in and decodes the answer; an unknown one fails.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(buffer));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        this->timeout_s = timeout_s;
        seen_down = 0;
        seen_up = 0;
        timed_out = false;
        past_deadline = false;
        deadline_s = 0;
        handlers = nullptr;
        sink = nullptr;
        max_body = 0;
        cancelled = nullptr;
        too_large = false;
        responded = false;
        failed_status = 0;
        callback_error = nullptr;
    }

    // Runs the prepared transfer; throws on every failure.
    long perform() {
        last_activity = started = Clock::now();
        CURLcode code = curl_easy_perform(curl);
        if (callback_error) std::rethrow_exception(callback_error);
        if (timed_out) {
            throw HttpError(0, "Operation timed out: no data received for " +
                                   std::to_string(timeout_s) + " seconds");
        }
        if (past_deadline) {
            throw HttpError(0, "Operation timed out: no complete answer within " +
                                   std::to_string(deadline_s) + " seconds");
        }
        if (too_large) throw HttpError(0, body_too_large_text(max_body));
        if (failed_status != 0) throw HttpError(failed_status, status_message(failed_status));
        if (code != CURLE_OK) {
            throw HttpError(0, error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
        }
        if (!responded && !respond()) {
            throw HttpError(failed_status, status_message(failed_status));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // Runs the prepared transfer and keeps its whole body, within `limits`.
    HttpResponse perform_whole(bool fail_on_error_status, const CallLimits& limits) {
        HttpResponse response;
        sink = &response.body;
        max_body = limits.max_body;
        deadline_s = limits.deadline_s;
        cancelled = limits.cancelled;
        fail_on_status = fail_on_error_status;
        response.status = perform();
        return response;
    }
};

namespace {

struct HeaderList {
    curl_slist* list = nullptr;
    explicit HeaderList(const Headers& headers, bool json_body = false) {
        for (const auto& [name, value] : headers) {
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
        if (json_body) {
            list = curl_slist_append(list, "Content-Type: application/json");
            list = curl_slist_append(list, "Expect:");
        }
    }
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->curl = curl_easy_init();
    if (impl_->curl == nullptr) throw HttpError(0, "cannot start the HTTP client");
}

HttpClient::~HttpClient() { curl_easy_cleanup(impl_->curl); }

HttpResponse HttpClient::get(const std::string& url, const Headers& headers, int timeout_s,
                             bool fail_on_status, const CallLimits& limits) {
    HeaderList list(headers);
    impl_->prepare(url, timeout_s, list.list, 64 * 1024);
    return impl_->perform_whole(fail_on_status, limits);
}

HttpResponse HttpClient::post_json(const std::string& url, const Json& body, const Headers& headers,
                                   int timeout_s, bool fail_on_status, const CallLimits& limits) {
    HeaderList list(headers, true);
    const std::string payload = dump_one_line(body);
    impl_->prepare(url, timeout_s, list.list, 64 * 1024);
    curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDS, payload.c_str());
    return impl_->perform_whole(fail_on_status, limits);
}

void HttpClient::stream_get(const std::string& url, const Headers& headers, int timeout_s,
                            const StreamHandlers& handlers, size_t chunk_size, int deadline_s) {
    HeaderList list(headers);
    impl_->prepare(url, timeout_s, list.list, chunk_size);
    impl_->handlers = &handlers;
    impl_->deadline_s = deadline_s;
    impl_->fail_on_status = true;
    impl_->perform();
}

HttpResponse http_get(const std::string& url, const Headers& headers, int timeout_s,
                      bool fail_on_status, const CallLimits& limits) {
    HttpClient client;
    return client.get(url, headers, timeout_s, fail_on_status, limits);
}

HttpResponse http_post_json(const std::string& url, const Json& body, const Headers& headers,
                            int timeout_s, bool fail_on_status, const CallLimits& limits) {
    HttpClient client;
    return client.post_json(url, body, headers, timeout_s, fail_on_status, limits);
}

}  // namespace orrenta
