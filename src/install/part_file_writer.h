// Writes downloads to their part files in blocks and digests them (MD5) on a helper thread
// while they arrive: no second read of a file, memory bounded by the blocks. Several files
// may be written at once, each through its own File; the blocks are shared.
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

namespace orrenta {

class PartFileWriter {
  private:
    struct Digest;

  public:
    // One part file being written. Owned by the caller; used only through the writer.
    class File {
      public:
        File() = default;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        // Bytes of the file so far: those it was begun with and those written since.
        long long bytes() const { return bytes_; }
        // Its first bytes (up to 4), for the executable test.
        const std::string& head() const { return head_; }

      private:
        friend class PartFileWriter;
        int fd_ = -1;  // not owned
        std::string name_;
        std::shared_ptr<Digest> digest_;  // null for a file without digest
        static constexpr size_t kNoBlock = static_cast<size_t>(-1);
        size_t block_ = kNoBlock;  // being filled
        size_t filled_ = 0;
        long long bytes_ = 0;
        std::string head_;
    };

    // `block_count` must exceed the number of files written at once by at least two.
    // `digested` runs on the helper when it has caught up with a file that digested() found
    // unfinished: a caller that does not wait in digest() learns there when to look again.
    explicit PartFileWriter(size_t block_size = 256 * 1024, size_t block_count = 8,
                            std::function<void()> digested = {});
    ~PartFileWriter();  // waits for what was handed over
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;

    // Every member below: the caller's thread.

    // Starts `file` afresh on the open descriptor `fd` (not owned), positioned where the
    // bytes go; `name` appears in errors. Whatever `file` held before is dropped.
    void begin(File& file, int fd, const std::string& name, bool digest);
    // Starts `file` on a part file that already holds `bytes` bytes from an earlier run:
    // they are read back from offset 0 and digested here, and new bytes follow them (the
    // descriptor must be positioned at its end). Throws std::runtime_error when they cannot
    // be read.
    void resume(File& file, int fd, const std::string& name, long long bytes);
    // Buffers `size` bytes; full blocks go to the file. Throws std::runtime_error when the
    // file cannot be written.
    void write(File& file, const char* data, size_t size);
    // Writes what is buffered; the file's bytes are then all on disk. Throws as write does.
    void end_file(File& file);
    // After end_file: whether digest() would return without waiting. When not, the helper
    // calls `digested` once it is.
    bool digested(File& file);
    // After end_file: the file's MD5 once the helper has digested all of it ("" for a file
    // begun without digest). Waits for the helper.
    std::string digest(File& file);
    // Drops what is buffered after a failure; `file` may be begun again.
    void abandon(File& file);

  private:
    // A block to digest for one file.
    struct Task {
        std::shared_ptr<Digest> digest;
        size_t block = 0;
        size_t bytes = 0;
    };

    size_t take_block();         // caller thread: waits for a free block
    void submit(File& file);     // caller thread: the file's block to disk and digest
    void release(size_t block);  // under mutex_: one user of `block` is done with it
    void helper_loop();          // helper thread

    size_t block_size_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::function<void()> digested_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;  // blocks ready to be filled
    std::vector<int> holders_;  // by block: the write and the digest that still read it
    std::deque<Task> queued_;
    bool stop_ = false;
    std::thread helper_;
};

}  // namespace orrenta
