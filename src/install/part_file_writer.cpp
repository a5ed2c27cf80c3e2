#include "install/part_file_writer.h"

#include <utility>

#include "base/fd.h"

namespace orrenta {

PartFileWriter::PartFileWriter(size_t block_size, size_t block_count)
    : block_size_(block_size < 1 ? 1 : block_size) {
    if (block_count < 2) block_count = 2;
    for (size_t i = 0; i < block_count; ++i) {
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        if (i > 0) free_.push_back(i);
    }
    holders_.assign(block_count, 0);
}

PartFileWriter::~PartFileWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
}

void PartFileWriter::begin(int fd, const std::string& name, bool digest) {
    abandon();
    fd_ = fd;
    name_ = name;
    head_.clear();
    if (digest) md5_ = std::make_shared<Md5>();
}

void PartFileWriter::write(const char* data, size_t size) {
    if (head_.size() < 4) head_.append(data, std::min(size, 4 - head_.size()));
    while (size > 0) {
        const size_t n = std::min(size, block_size_ - filled_);
        std::copy(data, data + n, blocks_[current_].get() + filled_);
        filled_ += n;
        data += n;
        size -= n;
        if (filled_ == block_size_) submit();
    }
}

void PartFileWriter::end_file() {
    if (filled_ > 0) submit();
}

void PartFileWriter::after_digest(AfterDigest after) {
    Task task;
    task.md5 = std::move(md5_);
    task.after = std::move(after);
    push(std::move(task));
}

void PartFileWriter::abandon() {
    filled_ = 0;
    md5_.reset();
    wait_idle();
}

void PartFileWriter::submit() {
    if (!md5_) {
        // Nothing to digest: the block is written here and filled again.
        write_all(fd_, blocks_[current_].get(), std::exchange(filled_, 0), name_);
        return;
    }
    start_helper();
    const size_t block = current_;
    const size_t bytes = filled_;
    filled_ = 0;
    // The helper digests the block while it is written here: both only read it, and the
    // digest, the slower of the two, starts a write earlier.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holders_[block] = 2;
        queued_.push_back(Task{md5_, block, bytes, {}});
    }
    changed_.notify_all();
    std::exception_ptr failure;
    try {
        write_all(fd_, blocks_[block].get(), bytes, name_);
    } catch (...) {
        failure = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    release(block);
    // A new block also after a failure: this one goes back to the free list.
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    if (failure) std::rethrow_exception(failure);
}

void PartFileWriter::push(Task task) {
    start_helper();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(std::move(task));
    }
    changed_.notify_all();
}

void PartFileWriter::start_helper() {
    if (!helper_.joinable()) helper_ = std::thread([this] { helper_loop(); });
}

void PartFileWriter::release(size_t block) {
    if (--holders_[block] == 0) free_.push_back(block);
}

void PartFileWriter::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
}

void PartFileWriter::helper_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // What was handed over is finished before stopping.
        changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;
        Task task = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        lock.unlock();
        const bool frees_block = !task.after;
        if (task.after) {
            try {
                task.after(task.md5 ? task.md5->hex_digest() : std::string());
            } catch (...) {
                // AfterDigest reports its own failures; none may end the helper.
            }
        } else {
            task.md5->update(blocks_[task.block].get(), task.bytes);
        }
        const size_t block = task.block;
        task = Task();  // the file's digest ends with its last task, outside the lock
        lock.lock();
        busy_ = false;
        if (frees_block) release(block);
        changed_.notify_all();
    }
}

}  // namespace orrenta
