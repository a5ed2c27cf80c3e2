// Writes downloads to their part files in blocks and digests them (MD5) on a helper thread
// while they arrive: no second read of a file, memory bounded by the blocks, and the
// caller's thread free for the network. Several files may be written at once, each through
// its own File; the blocks are shared.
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
    struct Progress;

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
        int fd_ = -1;                         // not owned
        std::shared_ptr<Progress> progress_;  // null before begin
        static constexpr size_t kNoBlock = static_cast<size_t>(-1);
        size_t block_ = kNoBlock;  // being filled
        size_t filled_ = 0;
        long long bytes_ = 0;
        std::string head_;
    };

    // `block_count` must exceed the number of files written at once by at least two.
    // `digested` runs on the helper, without the writer's lock held, when it has caught up
    // with a file that digested() found unfinished: a caller that does not wait in digest()
    // learns there when to look again.
    explicit PartFileWriter(size_t block_size = 256 * 1024, size_t block_count = 8,
                            std::function<void()> digested = {});
    ~PartFileWriter();  // waits for what was handed over
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;

    // Every member below: the caller's thread.

    // Starts `file` afresh on the open descriptor `fd` (not owned), positioned where the
    // bytes go; `name` appears in errors. Whatever `file` held before is dropped. The
    // descriptor must stay open until written() or abandon() has returned: the helper writes.
    void begin(File& file, int fd, const std::string& name, bool digest);
    // Starts `file` on a part file that already holds `bytes` bytes from an earlier run:
    // they are read back from offset 0 and digested here, and new bytes follow them (the
    // descriptor must be positioned at its end). Throws std::runtime_error when they cannot
    // be read.
    void resume(File& file, int fd, const std::string& name, long long bytes);
    // Buffers `size` bytes; full blocks go to the helper. Throws the error of an earlier
    // block of the file that could not be written (std::runtime_error), so a failing file
    // ends early.
    void write(File& file, const char* data, size_t size);
    // Has the helper digest `length` bytes of the file's descriptor from `offset`, after
    // everything handed over before, through any File: a file written out of order through
    // several Files is digested in order this way. `file` is begun with a digest and nothing
    // is written through it. A byte that cannot be read fails `file` as a write would.
    void read_back(File& file, long long offset, long long length);
    // Hands what is buffered to the helper.
    void end_file(File& file);
    // After end_file: whether digest() would return without waiting (every byte written and
    // digested). When not, the helper calls `digested` once it is.
    bool digested(File& file);
    // After end_file: waits until the helper has written every byte of the file; throws
    // when one could not be written.
    void written(File& file);
    // end_file, then written: what arrived is on disk when it returns.
    void flush(File& file);
    // After end_file: the file's MD5 once the helper has written and digested all of it (""
    // for a file begun without digest). Waits for the helper; throws as written() does.
    std::string digest(File& file);
    // Drops what is buffered after a failure and waits until the helper no longer uses the
    // file's descriptor; `file` may be begun again.
    void abandon(File& file);

  private:
    // A block to write and digest for one file, or bytes of it to read back and digest.
    struct Task {
        std::shared_ptr<Progress> progress;
        int fd = -1;
        size_t block = 0;
        size_t bytes = 0;
        long long read_at = -1;  // a read-back from here, of `read_length` bytes; no block
        long long read_length = 0;
    };

    size_t _take_block();         // caller thread: waits for a free block
    void _submit(File& file);     // caller thread: the file's block to the helper
    void _wait_idle(File& file);  // caller thread: until the helper is done with the file
    void _queue(Task task);       // caller thread
    // Helper thread: the task's bytes written or read back, and digested. Throws.
    void _carry_out(const Task& task, std::vector<char>& read_buffer);
    void _helper_loop();  // helper thread

    size_t block_size_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::function<void()> digested_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;  // blocks ready to be filled
    std::deque<Task> queued_;
    bool stop_ = false;
    std::thread helper_;
};

}  // namespace orrenta
