#include "service/http_client.h"

#include "service/http_transfer.h"

namespace orrenta {

std::string body_too_large_text(size_t limit) {
    return "response too large: more than " + std::to_string(limit) + " bytes";
}

struct HttpClient::Impl : HttpTransfer {
    // Runs the prepared transfer; throws on every failure.
    long perform() {
        start();
        return conclude(curl_easy_perform(curl));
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

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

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
