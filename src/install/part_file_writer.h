// Writes a download to its part file in large blocks and, when asked, digests it (MD5) on a
// helper thread while it arrives: no second read of the file, memory bounded by the blocks.
// A file that fits in one block is digested on the caller's thread: handing it over would
// cost two thread wake-ups per file, far more than its digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/md5.h"

namespace orrenta {

class PartFileWriter {
  public:
    explicit PartFileWriter(size_t block_size = 1 << 20, size_t block_count = 4);
    ~PartFileWriter();
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;

    // Starts a file on the open descriptor `fd` (not owned); `name` appears in errors.
    void begin(int fd, const std::string& name, bool digest);
    // Buffers `size` bytes; full blocks go to the file. Throws std::runtime_error when the
    // file cannot be written.
    void write(const char* data, size_t size);
    // Writes what is buffered and returns the file's MD5 (empty without `digest`).
    std::string finish();
    // The first bytes of the current file (up to 4), for the executable test.
    std::string head() const { return head_; }
    // Drops what is buffered after a failure; the writer can begin a new file.
    void abandon();

  private:
    void write_block();  // caller thread: the current block to the file
    void submit();       // caller thread: the current block to the file and the digest
    void wait_idle();    // caller thread: until the helper has digested every block
    void helper_loop();  // helper thread

    size_t block_size_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    int fd_ = -1;
    std::string name_;
    bool digest_ = false;
    size_t current_ = 0;  // block being filled
    size_t filled_ = 0;
    bool handed_over_ = false;  // a block of this file went to the helper
    std::string head_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;                      // blocks ready to be filled
    std::deque<std::pair<size_t, size_t>> queued_;  // (block, bytes) waiting for the digest
    bool busy_ = false;                             // the helper is digesting a block
    bool stop_ = false;
    std::unique_ptr<Md5> md5_;
    std::thread helper_;
};

}  // namespace orrenta
