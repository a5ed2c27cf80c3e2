/*
 * Carries out blocking GET and JSON POST calls. Each public method builds a CurlRequest with
 * request_for, adds what its kind of call needs, and hands it to Impl. Impl's one CurlTransfer
 * begins the request, runs it with curl_easy_perform, and turns the ending into a status or an
 * exception through conclude. Whole-body calls point the request's sink at the response body and
 * copy the CallLimits in, while stream_get leaves the body to the caller's handlers. http_get and
 * http_post_json build a fresh client for each call, so they share nothing.
 */
#include "service/http_client.h"

#include "service/curl_transfer.h"

namespace orrenta {

std::string body_too_large_text(size_t limit) {
    return "response too large: more than " + std::to_string(limit) + " bytes";
}

struct HttpClient::Impl {
    CurlTransfer transfer;

    // Runs `request`; throws on every failure.
    long perform(CurlRequest request) {
        // begin comes before handle() is performed, so the handle carries this request's settings;
        // conclude must see the code of this very perform to report its failure.
        transfer.begin(std::move(request));
        return transfer.conclude(curl_easy_perform(transfer.handle()));
    }

    // Runs `request` and keeps its whole body, within `limits`.
    HttpResponse perform_whole(CurlRequest request, const CallLimits& limits) {
        HttpResponse response;
        // The sink is used only while perform runs, so pointing it at the response that is
        // returned afterwards is enough.
        request.sink = &response.body;
        request.max_body = limits.max_body;
        request.deadline_s = limits.deadline_s;
        request.cancelled = limits.cancelled;
        response.status = perform(std::move(request));
        return response;
    }
};

namespace {

CurlRequest request_for(const std::string& url, const HeaderList& headers, int timeout_s,
                        size_t buffer) {
    CurlRequest request;
    request.url = url;
    request.headers = headers.list;
    request.timeout_s = timeout_s;
    request.buffer = buffer;
    return request;
}

}  // namespace

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, const Headers& headers, int timeout_s,
                             bool fail_on_status, const CallLimits& limits) {
    // The request holds only the raw list, so `list` must stay alive until perform returns; it
    // does, as a local of this call.
    HeaderList list(headers);
    // Whole-body calls read in 64 KiB pieces; a stream uses the caller's chunk_size instead.
    CurlRequest request = request_for(url, list, timeout_s, 64 * 1024);
    request.fail_on_status = fail_on_status;
    return impl_->perform_whole(std::move(request), limits);
}

HttpResponse HttpClient::post_json(const std::string& url, const Json& body, const Headers& headers,
                                   int timeout_s, bool fail_on_status, const CallLimits& limits) {
    HeaderList list(headers, true);
    const std::string payload = dump_one_line(body);
    CurlRequest request = request_for(url, list, timeout_s, 64 * 1024);
    request.fail_on_status = fail_on_status;
    // The request keeps only the address of `payload`, which lives until perform_whole has
    // returned.
    request.post_body = &payload;
    return impl_->perform_whole(std::move(request), limits);
}

void HttpClient::stream_get(const std::string& url, const Headers& headers, int timeout_s,
                            const StreamHandlers& handlers, size_t chunk_size, int deadline_s) {
    HeaderList list(headers);
    CurlRequest request = request_for(url, list, timeout_s, chunk_size);
    request.handlers = &handlers;
    request.deadline_s = deadline_s;
    // The status is dropped here: a stream reports it through on_response.
    impl_->perform(std::move(request));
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
