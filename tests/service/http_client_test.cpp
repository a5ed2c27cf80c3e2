/*
 * Runs http_get, http_post_json and HttpClient against local httplib servers to pin down when
 * requests succeed and how they fail. Each test registers handlers on a LoopbackServer, starts it,
 * then makes calls and checks the response or the HttpError thrown. status() holds the HTTP code
 * for error answers and 0 for transport failures such as refusals, stalls, cut bodies, other
 * schemes, too many redirects or an untrusted certificate. Handlers that stall wait on a Gate
 * declared before the server, so the test can release them before the server shuts down.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/http_client.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using Clock = std::chrono::steady_clock;
using test::LoopbackServer;

// Elapsed time in fractional seconds on the monotonic clock, used to bound how long a call took.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lets handlers that stall return as soon as the test is over, so the server stops at once.
class Gate {
  public:
    // Opening on destruction releases any handler still waiting, so a failing test cannot leave a
    // server thread blocked for its full wait.
    ~Gate() { open(); }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns on open or after limit, whichever comes first; the predicate covers spurious wakeups
    // and an open() that happened before the wait began.
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Set only under mutex_ and never reset, so one open() releases every current and later
    // waiter.
    bool open_ = false;
};

// Expects `fn` to throw HttpError and returns it.
template <typename Fn>
HttpError http_error_of(Fn fn) {
    try {
        fn();
    } catch (const HttpError& e) {
        return e;
    }
    // Reached only when fn returned normally: the test is marked failed, and a placeholder error
    // with status -1 lets the caller's checks run on.
    ADD_FAILURE() << "the request succeeded";
    return HttpError(-1, "");
}

TEST(HttpClient, GetSendsHeadersAndReadsTheBody) {
    LoopbackServer server;
    std::string seen_auth;
    server.server.Get("/games", [&](const httplib::Request& req, httplib::Response& res) {
        // Keeps the header as the server received it, to prove the caller's headers are passed
        // through.
        seen_auth = req.get_header_value("Authorization");
        res.set_content("[1, 2]", "application/json");
    });
    server.start();
    // The last argument is the time-out in seconds, as the stall test below bears out.
    const HttpResponse response =
        http_get(server.url("/games"), {{"Authorization", "Bearer tok"}}, 5);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[1, 2]");
    EXPECT_EQ(seen_auth, "Bearer tok");
}

TEST(HttpClient, ErrorStatusesFailWithTheirCode) {
    LoopbackServer server;
    server.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // The status comes from the path, so one handler serves every code; 204 gets no body
        // because that status carries none.
        res.status = std::stoi(req.matches[1]);
        if (res.status != 204) res.set_content("{\"error\": \"nope\"}", "application/json");
    });
    server.start();
    // Codes from 400 up to 599 make the default call throw, with the code both in status() and in
    // the message.
    for (int status : {400, 404, 500, 599}) {
        const HttpError e = http_error_of(
            [&] { http_get(server.url("/status/" + std::to_string(status)), {}, 5); });
        EXPECT_EQ(e.status(), status);
        EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos)
            << e.what();
        // Callers that read error bodies (sign-in) ask for the answer instead.
        const HttpResponse answer =
            http_get(server.url("/status/" + std::to_string(status)), {}, 5, false);
        // With the fourth argument false, the same status comes back as a response with its body
        // instead of an exception.
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.body, "{\"error\": \"nope\"}");
    }
    // 204 and 399 both count as success, so failure starts at 400.
    for (int status : {204, 399}) {
        EXPECT_EQ(http_get(server.url("/status/" + std::to_string(status)), {}, 5).status, status);
    }
    // A failing status with no body at all still fails.
    server.server.Get("/empty404",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Failure is decided by the status alone, not by whether a body came with it.
    EXPECT_EQ(http_error_of([&] { http_get(server.url("/empty404"), {}, 5); }).status(), 404);
}

TEST(HttpClient, PostSendsJsonInOneLine) {
    LoopbackServer server;
    std::string body, type;
    server.server.Post("/account/login", [&](const httplib::Request& req, httplib::Response& res) {
        body = req.body;
        type = req.get_header_value("Content-Type");
        res.set_content("{\"idToken\": \"t\"}", "application/json");
    });
    server.start();
    // The password holds a non-ASCII character to show how it is serialised.
    const HttpResponse r = http_post_json(server.url("/account/login"),
                                          Json{{"email", "a@b"}, {"password", "p\u00e9"}}, {}, 5);
    EXPECT_EQ(r.body, "{\"idToken\": \"t\"}");
    EXPECT_EQ(body, "{\"email\": \"a@b\", \"password\": \"p\\u00e9\"}");
    EXPECT_EQ(type, "application/json");
}

TEST(HttpClient, AStallEndsAfterTheTimeOut) {
    Gate gate;  // outlives the server: its handlers wait on it
    LoopbackServer server;
    // Sends nothing at all, not even headers, until the gate opens or twenty seconds pass.
    server.server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait_for(std::chrono::seconds(20));  // no answer at all
        res.set_content("late", "text/plain");
    });
    server.server.Get("/stops", [&](const httplib::Request&, httplib::Response& res) {
        // Sends headers and five bytes, then stalls mid-body, so the time-out must also cover a
        // transfer that stops after it has started.
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t, httplib::DataSink& sink) {
                                             sink.write("first", 5);
                                             gate.wait_for(std::chrono::seconds(20));
                                             sink.done();
                                             return true;
                                         });
    });
    server.start();
    for (const char* path : {"/silent", "/stops"}) {
        const auto start = Clock::now();
        // One-second time-out.
        const HttpError e = http_error_of([&] { http_get(server.url(path), {}, 1); });
        const double took = seconds_since(start);
        // A stall is a transport failure, reported with status 0.
        EXPECT_EQ(e.status(), 0) << path;
        // The lower bound shows the call waited for its time-out rather than failing early; the
        // upper bound leaves room for scheduling.
        EXPECT_GE(took, 0.9) << path;
        EXPECT_LT(took, 4.0) << path << ": a stalled server kept the request waiting";
    }
    // Needed because the Gate is destroyed after the server; without this the server's shutdown
    // would wait on handlers blocked for up to twenty seconds.
    gate.open();
}

TEST(HttpClient, ASlowButSteadyTransferIsNotCutOff) {
    LoopbackServer server;
    server.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                // Each call sleeps 450 ms and writes one byte; once five bytes are out, the body
                // ends.
                if (offset >= 5) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(450));
                sink.write("x", 1);
                return true;
            });
    });
    server.start();
    const auto start = Clock::now();
    const HttpResponse r = http_get(server.url("/slow"), {}, 1);
    EXPECT_EQ(r.body, "xxxxx");
    // Five gaps of 450 ms take at least 2.25 s, more than twice the one-second time-out, so the
    // time-out applies to a gap without data, not to the whole transfer.
    EXPECT_GT(seconds_since(start), 2.0) << "the whole transfer outlasts the time-out";
}

TEST(HttpClient, ConnectionRefusedIsATransportFailure) {
    int port = 0;
    {
        LoopbackServer gone;
        gone.start();
        port = gone.port();
    }
    const HttpError e =
        http_error_of([&] { http_get("http://127.0.0.1:" + std::to_string(port) + "/", {}, 2); });
    // Nothing answered, so the status is 0, yet the message still describes the failure.
    EXPECT_EQ(e.status(), 0);
    EXPECT_FALSE(std::string(e.what()).empty());
}

TEST(HttpClient, ABodyCutShortFails) {
    LoopbackServer server;
    server.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
        // Declares 100 bytes, but the provider writes 10 and returns false, which ends the
        // response early.
        res.set_content_provider(100, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     return false;  // connection closed after 10 of 100 bytes
                                 });
    });
    server.start();
    const HttpError e = http_error_of([&] { http_get(server.url("/short"), {}, 5); });
    // A declared length that is not met counts as a transport failure, not as a short success.
    EXPECT_EQ(e.status(), 0) << e.what();

    std::string streamed;
    // Streaming hands over the ten bytes that did arrive and then reports the same failure, so a
    // receiver must not treat what it got as complete.
    const HttpError s = http_error_of([&] {
        HttpClient client;
        StreamHandlers handlers;
        handlers.on_chunk = [&](const char* data, size_t size) { streamed.append(data, size); };
        client.stream_get(server.url("/short"), {}, 5, handlers);
    });
    EXPECT_EQ(s.status(), 0);
    EXPECT_EQ(streamed, "0123456789");
}

TEST(HttpClient, RedirectToAnotherHostDropsAuthorization) {
    LoopbackServer other;
    // A sentinel that the handler overwrites, telling a request without the header apart from no
    // request at all.
    std::string other_auth = "<not asked>";
    other.server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        other_auth = req.get_header_value("Authorization");
        res.set_content("from the other host", "text/plain");
    });
    other.start();

    LoopbackServer api;
    std::string same_host_auth;
    api.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        // Redirects to another server's port, so Authorization must not follow the redirect.
        res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/file");
    });
    api.server.Get("/here", [&](const httplib::Request&, httplib::Response& res) {
        // A relative redirect stays on the same server, so the header is kept there.
        res.set_redirect("/final", 301);
    });
    api.server.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        same_host_auth = req.get_header_value("Authorization");
        res.set_content("final", "text/plain");
    });
    api.start();

    const Headers auth = {{"Authorization", "Bearer secret"}};
    EXPECT_EQ(http_get(api.url("/away"), auth, 5).body, "from the other host");
    // Empty means the request arrived without Authorization.
    EXPECT_EQ(other_auth, "") << "the token was sent to another host";

    EXPECT_EQ(http_get(api.url("/here"), auth, 5).body, "final");
    EXPECT_EQ(same_host_auth, "Bearer secret");
}

TEST(HttpClient, RedirectsFollowedUpToTen) {
    LoopbackServer server;
    // Each hop redirects to the next lower number until 0 answers with a body.
    server.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("arrived", "text/plain");
        } else {
            res.set_redirect("/hop/" + std::to_string(left - 1));
        }
    });
    server.start();
    // /hop/10 takes ten redirects and succeeds; /hop/11 takes eleven and fails with status 0.
    EXPECT_EQ(http_get(server.url("/hop/10"), {}, 5).body, "arrived");
    EXPECT_EQ(http_error_of([&] { http_get(server.url("/hop/11"), {}, 5); }).status(), 0);
}

TEST(HttpClient, OnlyHttpAndHttpsAlsoOnRedirects) {
    LoopbackServer server;
    server.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/x");
    });
    server.start();
    // Covers URLs given directly with another scheme as well as http URLs whose redirect points at
    // one.
    for (const std::string& url :
         {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
          std::string("gopher://127.0.0.1/"), server.url("/to-file"), server.url("/to-ftp")}) {
        std::string body;
        const HttpError e = http_error_of([&] { body = http_get(url, {}, 2).body; });
        EXPECT_EQ(e.status(), 0) << url;
        // Also checks that no content from the local file reached the caller.
        EXPECT_EQ(body.find("root:"), std::string::npos) << url;
    }
}

TEST(HttpClient, StreamingHandsOverChunksAndTheLength) {
    LoopbackServer server;
    const std::string payload(100000, 'z');
    server.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.start();

    HttpClient client;
    long status = 0;
    // Starts at a value no real length matches, so the check below fails if on_response never
    // runs.
    long long length = -2;
    std::string received;
    size_t largest = 0;
    int responses = 0;
    StreamHandlers handlers;
    handlers.on_response = [&](long s, long long l) {
        ++responses;
        status = s;
        length = l;
    };
    handlers.on_chunk = [&](const char* data, size_t size) {
        // on_response must fire exactly once, before any chunk.
        EXPECT_EQ(responses, 1) << "a chunk arrived before the response was reported";
        received.append(data, size);
        largest = std::max(largest, size);
    };
    // The last argument caps the chunk size; largest shows that no piece of the 100000 bytes
    // exceeds 8192.
    client.stream_get(server.url("/big"), {}, 5, handlers, 8192);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(length, 100000);
    EXPECT_EQ(received, payload);
    EXPECT_LE(largest, 8192u);

    // An exception from the receiver ends the transfer and reaches the caller unchanged.
    handlers.on_chunk = [](const char*, size_t) { throw std::logic_error("disk full"); };
    // The receiver's own exception type comes out, not an HttpError.
    EXPECT_THROW(client.stream_get(server.url("/big"), {}, 5, handlers), std::logic_error);

    // Error statuses fail before any chunk.
    server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    bool chunk = false;
    handlers.on_chunk = [&](const char*, size_t) { chunk = true; };
    EXPECT_EQ(
        http_error_of([&] { client.stream_get(server.url("/missing"), {}, 5, handlers); }).status(),
        404);
    // For an error status the body is never delivered through on_chunk.
    EXPECT_FALSE(chunk) << "the error page was handed over as the file";
}

TEST(HttpClient, OneClientReusesItsConnection) {
    LoopbackServer server;
    std::vector<int> ports;
    server.server.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        // The client's source port: equal ports on both requests mean one kept-alive connection
        // served both.
        ports.push_back(req.remote_port);
        res.set_content("x", "text/plain");
    });
    server.start();
    HttpClient client;
    client.get(server.url("/f"), {}, 5);
    client.get(server.url("/f"), {}, 5);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]);
}

// A self-signed certificate for 127.0.0.1, written to two files.
struct SelfSigned {
    // mkstemp replaces the trailing XXXXXX in place, so these strings end up naming the created
    // files.
    std::string cert_file = "/tmp/orrenta-cert-XXXXXX";
    std::string key_file = "/tmp/orrenta-key-XXXXXX";
    SelfSigned() {
        ::close(mkstemp(cert_file.data()));
        ::close(mkstemp(key_file.data()));
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        FILE* c = std::fopen(cert_file.c_str(), "w");
        // The certificate and the unencrypted key are written as PEM because the TLS server below
        // loads both from these paths.
        PEM_write_X509(c, cert);
        std::fclose(c);
        FILE* k = std::fopen(key_file.c_str(), "w");
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(k);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // Removes both temporary files when the test ends.
    ~SelfSigned() {
        std::remove(cert_file.c_str());
        std::remove(key_file.c_str());
    }
};

TEST(HttpClient, UntrustedCertificateIsRefused) {
    SelfSigned files;
    httplib::SSLServer tls(files.cert_file.c_str(), files.key_file.c_str());
    ASSERT_TRUE(tls.is_valid());
    std::atomic<bool> served{false};
    tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        served = true;
        res.set_content("secret", "text/plain");
    });
    // Binds a free port chosen by the system, so the test does not clash with other servers.
    const int port = tls.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread; the loop below spins until the
    // server accepts connections.
    std::thread thread([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const HttpError e =
        http_error_of([&] { http_get("https://127.0.0.1:" + std::to_string(port) + "/", {}, 5); });
    EXPECT_EQ(e.status(), 0);
    // The handshake must fail before any request reaches the handler.
    EXPECT_FALSE(served) << "a server with an untrusted certificate got the request";
    // stop makes listen_after_bind return so the thread can be joined.
    tls.stop();
    thread.join();
}

}  // namespace
}  // namespace orrenta
