// The part-file writer on its own: blocks shared by files and reused while the disk is slow,
// and a block that could not be written reaching the caller at its next write.
#include "install/part_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"
#include "service/md5.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

std::string pattern(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

// Two files written through three small blocks into pipes whose readers are slow: the
// writer's thread must wait for blocks the helper has not yet freed, and each file still
// gets exactly its bytes, in order, with their digest.
TEST(PartFileWriter, BlocksAreReusedUnderASlowDiskWithoutMixingFiles) {
    const std::string a = pattern(300 * 1024, 'a');
    const std::string b = pattern(200 * 1024 + 13, 'b');
    int pipe_a[2];
    int pipe_b[2];
    ASSERT_EQ(::pipe(pipe_a), 0);
    ASSERT_EQ(::pipe(pipe_b), 0);
    auto slow_reader = [](int fd, std::string& into) {
        char piece[4096];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const ssize_t got = ::read(fd, piece, sizeof piece);
            if (got <= 0) break;
            into.append(piece, static_cast<size_t>(got));
        }
        ::close(fd);
    };
    std::string got_a;
    std::string got_b;
    std::thread reader_a(slow_reader, pipe_a[0], std::ref(got_a));
    std::thread reader_b(slow_reader, pipe_b[0], std::ref(got_b));
    {
        PartFileWriter writer(16 * 1024, 4);  // two files + two
        PartFileWriter::File file_a;
        PartFileWriter::File file_b;
        writer.begin(file_a, pipe_a[1], "a", true);
        writer.begin(file_b, pipe_b[1], "b", true);
        // Interleaved pieces of odd sizes, so blocks fill across pieces.
        size_t at_a = 0;
        size_t at_b = 0;
        while (at_a < a.size() || at_b < b.size()) {
            const size_t na = std::min<size_t>(5003, a.size() - at_a);
            const size_t nb = std::min<size_t>(3001, b.size() - at_b);
            if (na > 0) writer.write(file_a, a.data() + at_a, na);
            if (nb > 0) writer.write(file_b, b.data() + at_b, nb);
            at_a += na;
            at_b += nb;
        }
        writer.end_file(file_a);
        writer.end_file(file_b);
        EXPECT_EQ(writer.digest(file_a), md5_hex(a));
        EXPECT_EQ(writer.digest(file_b), md5_hex(b));
        EXPECT_EQ(file_a.head(), a.substr(0, 4));
    }
    ::close(pipe_a[1]);
    ::close(pipe_b[1]);
    reader_a.join();
    reader_b.join();
    EXPECT_EQ(got_a.size(), a.size());
    EXPECT_TRUE(got_a == a) << "file a's bytes were mixed or reordered";
    EXPECT_TRUE(got_b == b) << "file b's bytes were mixed or reordered";
}

// A descriptor that cannot be written: the failure reaches the caller at a later write (so
// a failing file ends early), again at flush, and leaves another file alone.
TEST(PartFileWriter, AFailedBlockSurfacesAtTheNextWriteAndOnlyForItsFile) {
    test::TempHome home;
    const std::string bad_name = (home.path() / "read-only").string();
    const std::string good_name = (home.path() / "good").string();
    UniqueFd bad(::open(bad_name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd good(::open(good_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(bad.valid() && good.valid());

    PartFileWriter writer(1024, 4);
    PartFileWriter::File failing;
    PartFileWriter::File fine;
    writer.begin(failing, bad.get(), "read-only", true);
    writer.begin(fine, good.get(), "good", true);
    const std::string block(1024, 'x');
    bool thrown = false;
    for (int i = 0; i < 1000 && !thrown; ++i) {
        writer.write(fine, block.data(), block.size());
        try {
            writer.write(failing, block.data(), block.size());
        } catch (const std::runtime_error& e) {
            thrown = true;
            EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
        }
        if (!thrown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(thrown) << "a block that could not be written never reached the caller";
    EXPECT_THROW(writer.flush(failing), std::runtime_error);
    writer.end_file(fine);
    EXPECT_NO_THROW(writer.flush(fine));
    EXPECT_FALSE(writer.digest(fine).empty());
}

// A file written back to front through two Files, its second half handed over last: read
// back in order after the blocks handed over before, its digest is the whole file's, with no
// wait for a flush in between. Bytes past its end fail the digest.
TEST(PartFileWriter, ReadBackDigestsAFileWrittenOutOfOrderAfterItsBlocks) {
    test::TempHome home;
    const std::string name = (home.path() / "big.part").string();
    const std::string whole = pattern(700 * 1024 + 5, 'w');
    const size_t half = 300 * 1024;
    for (const bool past_end : {false, true}) {
        SCOPED_TRACE(past_end ? "bytes past the end" : "the file's bytes");
        UniqueFd back(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UniqueFd front(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
        UniqueFd reader(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(back.valid() && front.valid() && reader.valid());
        ASSERT_EQ(::lseek(back.get(), static_cast<off_t>(half), SEEK_SET),
                  static_cast<off_t>(half));

        PartFileWriter writer(64 * 1024, 4);
        PartFileWriter::File first, second, digest;
        writer.begin(digest, reader.get(), name, true);
        writer.begin(second, back.get(), name, false);
        writer.write(second, whole.data() + half, whole.size() - half);
        writer.end_file(second);
        writer.begin(first, front.get(), name, false);
        writer.write(first, whole.data(), half);
        writer.end_file(first);
        writer.read_back(digest, 0,
                         past_end ? static_cast<long long>(whole.size()) + 1
                                  : static_cast<long long>(whole.size()));
        writer.end_file(digest);
        if (past_end) {
            EXPECT_THROW(writer.digest(digest), std::runtime_error);
        } else {
            EXPECT_EQ(writer.digest(digest), md5_hex(whole));
        }
        writer.abandon(first);
        writer.abandon(second);
    }
}

}  // namespace
}  // namespace orrenta
