// Writes a download to its part file in large blocks and, when asked, digests it (MD5) on a
// helper thread while it arrives: no second read of the file, memory bounded by the blocks.
// What is to happen once a file is digested (its check and its move into place) also runs on
// the helper, so the caller can already ask for the next file: on a game of many small files
// the digest then hides behind the next request's round trip instead of adding to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/md5.h"

namespace orrenta {

class PartFileWriter {
  public:
    // Runs on the helper with the file's MD5 ("" for a file begun without digest).
    using AfterDigest = std::function<void(const std::string& digest)>;

    explicit PartFileWriter(size_t block_size = 1 << 20, size_t block_count = 4);
    ~PartFileWriter();  // waits for what was handed over
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;

    // Every member below: the caller's thread, one file at a time.

    // Starts a file on the open descriptor `fd` (not owned); `name` appears in errors. Waits
    // until the previous file is digested and its AfterDigest has run.
    void begin(int fd, const std::string& name, bool digest);
    // Buffers `size` bytes; full blocks go to the file. Throws std::runtime_error when the
    // file cannot be written.
    void write(const char* data, size_t size);
    // Writes what is buffered; the file's bytes are then all on disk. Throws as write does.
    void end_file();
    // After end_file: `after` runs on the helper once the file is digested. Returns at once.
    void after_digest(AfterDigest after);
    // The first bytes of the current file (up to 4), for the executable test.
    std::string head() const { return head_; }
    // Drops what is buffered after a failure; the writer can begin a new file. Waits like
    // wait_idle.
    void abandon();
    // Until the helper has digested every block handed over and run every AfterDigest.
    void wait_idle();

  private:
    // One piece of work for the helper: a block to digest, or the end of a file.
    struct Task {
        std::shared_ptr<Md5> md5;  // the file's digest; null for a file without one
        size_t block = 0;
        size_t bytes = 0;
        AfterDigest after;  // set: the file ends here
    };

    void submit();         // caller thread: the current block to the digest and the file
    void push(Task task);  // caller thread: the end of a file
    void start_helper();
    void release(size_t block);  // under mutex_: one user of `block` is done with it
    void helper_loop();          // helper thread

    size_t block_size_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    int fd_ = -1;
    std::string name_;
    std::shared_ptr<Md5> md5_;  // the current file's, when it is digested
    size_t current_ = 0;        // block being filled
    size_t filled_ = 0;
    std::string head_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;  // blocks ready to be filled
    std::vector<int> holders_;  // by block: the write and the digest that still read it
    std::deque<Task> queued_;
    bool busy_ = false;  // the helper is working on a task
    bool stop_ = false;
    std::thread helper_;
};

}  // namespace orrenta
