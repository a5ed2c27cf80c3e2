// A 206 answer is part of a file: it is taken only as the answer to the Range that was sent,
// starting where that Range asked. Anything else would install part of a file as the whole.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "service/http_client.h"
#include "service/http_transfers.h"
#include "support/raw_server.h"

namespace orrenta {
namespace {

using Clock = std::chrono::steady_clock;

// Ten bytes, so each byte offset is also its digit: from 4 on is "456789".
const std::string kFile = "0123456789";

// One answer with `status` and, when given, a Content-Range; the body is the file from
// `from` on.
std::string answer(int status, const std::string& content_range, size_t from) {
    // Worked: answer(206, "bytes 4-9/10", 4) sends Content-Length 6 and the body 456789. body_from
    // is separate from the Content-Range, so a case can send bytes that disagree with the range it
    // claims.
    const std::string body = kFile.substr(from);
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       (status == 206 ? " Partial Content" : " OK") +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // An empty content_range sends no Content-Range header, which the case with the missing header
    // relies on.
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    return head + "\r\n" + body;
}

struct Outcome {
    std::string body;
    std::string failure;  // "" when the transfer succeeded
    // On success this is set by on_response; on failure it comes from HttpError::status(), so
    // refused cases can check that the status was the 206.
    long status = 0;      // of the answer taken, or of the failure
};

// Fetches `url` through the parallel transfers, from `resume_from` on.
Outcome fetch(const std::string& url, long long resume_from) {
    // Each fetch builds its own HttpTransfers, so the cases share no transfer state.
    HttpTransfers transfers(2);
    HttpTransfers::Request request;
    request.url = url;
    request.timeout_s = 5;
    // A resume_from of 0 sends no Range; the test checks this through range_start on the request
    // head.
    request.resume_from = resume_from;
    Outcome outcome;
    StreamHandlers handlers;
    handlers.on_response = [&](long status, long long) { outcome.status = status; };
    handlers.on_chunk = [&](const char* data, size_t size) { outcome.body.append(data, size); };
    bool ended = false;
    transfers.start(request, handlers, [&](std::exception_ptr failure) {
        ended = true;
        // A null failure means success, so outcome.failure stays empty.
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const HttpError& e) {
            outcome.failure = e.what();
            outcome.status = e.status();
        } catch (const std::exception& e) {
            // Any other exception is recorded with a prefix, so it can never equal an expected
            // message.
            outcome.failure = std::string("not an HttpError: ") + e.what();
        }
    });
    const auto start = Clock::now();
    while (!ended && Clock::now() - start < std::chrono::seconds(10)) transfers.run_once(100);
    if (!ended) outcome.failure = "never ended";
    return outcome;
}

TEST(PartialAnswers, A206IsTakenOnlyForTheRangeThatWasAskedFor) {
    struct Case {
        const char* what;
        long long resume_from;  // 0: no Range sent
        int status;
        std::string content_range;
        size_t body_from;
        std::string failure;  // "" when the answer is taken
    };
    // Worked: asking from 4 and getting "bytes 0-9/10" is refused, because the part starts at 0. A
    // 200 to a Range request is taken, since it is the whole file. The unit is matched in any
    // case, and a total of * is accepted.
    const Case cases[] = {
        {"the rest, as asked", 4, 206, "bytes 4-9/10", 4, ""},
        {"the unit and name in other case", 4, 206, "BYTES 4-9/*", 4, ""},
        {"the whole file instead of the rest", 4, 200, "", 0, ""},
        {"part of a file asked for whole", 0, 206, "bytes 0-4/10", 5,
         "the server sent part of the file (206 Partial Content) when the whole file was asked "
         "for"},
        {"a part that starts elsewhere", 4, 206, "bytes 0-9/10", 0,
         "the server sent the file from byte 0 when bytes from 4 on were asked for"},
        {"a part that does not say where it starts", 4, 206, "", 4,
         "the server sent part of the file without a Content-Range that says where it starts "
         "(bytes from 4 on were asked for)"},
        {"a Content-Range that cannot be read", 4, 206, "bytes four-9/10", 4,
         "the server sent part of the file without a Content-Range that says where it starts "
         "(bytes from 4 on were asked for)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each case, so heads() holds only this case's requests.
        test::RawServer raw([&](int fd, const std::string&) {
            test::RawServer::send_all(fd, answer(c.status, c.content_range, c.body_from));
            return true;
        });
        const Outcome got = fetch(raw.url("/f"), c.resume_from);
        EXPECT_EQ(got.failure, c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.body, kFile.substr(c.body_from));
        } else {
            // Every refused case is a 206, and none of its bytes may reach on_chunk.
            EXPECT_EQ(got.status, 206);
            EXPECT_EQ(got.body, "") << "part of the file reached the caller";
        }
        const auto heads = raw.heads();
        // Exactly one request each time: a refused 206 is not asked for again.
        ASSERT_EQ(heads.size(), 1u);
        // The Range sent must start at resume_from, with 0 meaning none was sent.
        EXPECT_EQ(test::RawServer::range_start(heads[0]), c.resume_from);
    }
}

// http_get is called without a resume point, so any 206 it gets is part of a document taken for
// the whole.
TEST(PartialAnswers, TheBlockingClientRefusesA206Too) {
    test::RawServer raw([&](int fd, const std::string&) {
        test::RawServer::send_all(fd, answer(206, "bytes 0-4/10", 5));
        return true;
    });
    try {
        http_get(raw.url("/catalogue"), {}, 5);
        FAIL() << "part of a document was taken for the whole";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 206);
        // broken_off false marks the error as one that retrying would not change.
        EXPECT_FALSE(e.broken_off()) << "asking again would bring the same answer";
    }
}

}  // namespace
}  // namespace orrenta
