#include "install/part_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "base/fd.h"
#include "service/md5.h"

namespace orrenta {

// What the helper has yet to do for one file, and what it found. Shared with the tasks, so a
// file begun again leaves its old tasks their own record.
struct PartFileWriter::Progress {
    std::string name;
    bool digest = false;
    Md5 md5;
    int queued = 0;                   // under the writer's mutex_: blocks not yet written
    bool looked = false;              // under mutex_: digested() found it unfinished
    bool dropped = false;             // under mutex_: abandoned, its blocks are not written
    std::exception_ptr failure;       // under mutex_: the first block that could not be written
    std::atomic<bool> failed{false};  // the same, for write() to look at without the lock
};

PartFileWriter::PartFileWriter(size_t block_size, size_t block_count,
                               std::function<void()> digested)
    : block_size_(block_size < 1 ? 1 : block_size), digested_(std::move(digested)) {
    if (block_count < 2) block_count = 2;
    for (size_t i = 0; i < block_count; ++i) {
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        free_.push_back(i);
    }
    helper_ = std::thread([this] { _helper_loop(); });
}

PartFileWriter::~PartFileWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    helper_.join();
}

void PartFileWriter::begin(File& file, int fd, const std::string& name, bool digest) {
    assert(fd >= 0);
    abandon(file);
    file.fd_ = fd;
    file.bytes_ = 0;
    file.head_.clear();
    file.progress_ = std::make_shared<Progress>();
    file.progress_->name = name;
    file.progress_->digest = digest;
}

void PartFileWriter::resume(File& file, int fd, const std::string& name, long long bytes) {
    begin(file, fd, name, true);
    // Read back on this thread: nothing of the file is queued yet, so the digest is ours.
    std::vector<char> piece(std::min<size_t>(block_size_, 1 << 20));
    long long offset = 0;
    while (offset < bytes) {
        const size_t want = static_cast<size_t>(std::min<long long>(piece.size(), bytes - offset));
        const ssize_t got = ::pread(fd, piece.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(errno_text("read " + name));
        if (got == 0)
            throw std::runtime_error("read " + name + ": the file is shorter than before");
        if (file.head_.size() < 4) {
            file.head_.append(piece.data(),
                              std::min(static_cast<size_t>(got), 4 - file.head_.size()));
        }
        file.progress_->md5.update(piece.data(), static_cast<size_t>(got));
        offset += got;
    }
    file.bytes_ = bytes;
}

void PartFileWriter::write(File& file, const char* data, size_t size) {
    assert(file.progress_ && "write() before begin()");
    if (file.progress_->failed.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::rethrow_exception(file.progress_->failure);
    }
    if (file.head_.size() < 4) file.head_.append(data, std::min(size, 4 - file.head_.size()));
    file.bytes_ += static_cast<long long>(size);
    while (size > 0) {
        if (file.block_ == File::kNoBlock) file.block_ = _take_block();
        const size_t n = std::min(size, block_size_ - file.filled_);
        std::copy(data, data + n, blocks_[file.block_].get() + file.filled_);
        file.filled_ += n;
        data += n;
        size -= n;
        if (file.filled_ == block_size_) _submit(file);
    }
}

void PartFileWriter::read_back(File& file, long long offset, long long length) {
    assert(file.progress_ && file.progress_->digest && file.block_ == File::kNoBlock);
    if (length <= 0) return;
    Task task{file.progress_, file.fd_};
    task.block = File::kNoBlock;
    task.read_at = offset;
    task.read_length = length;
    _queue(std::move(task));
}

void PartFileWriter::end_file(File& file) {
    if (file.filled_ > 0) _submit(file);
}

bool PartFileWriter::digested(File& file) {
    assert(file.block_ == File::kNoBlock && "digested() before end_file()");
    if (!file.progress_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (file.progress_->queued == 0) return true;
    // Told when it is done, and only then: a wake-up per file would cost the loop a turn.
    file.progress_->looked = true;
    return false;
}

void PartFileWriter::written(File& file) {
    if (!file.progress_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return file.progress_->queued == 0; });
    if (file.progress_->failure) std::rethrow_exception(file.progress_->failure);
}

void PartFileWriter::flush(File& file) {
    end_file(file);
    written(file);
}

std::string PartFileWriter::digest(File& file) {
    assert(file.block_ == File::kNoBlock && "digest() before end_file()");
    written(file);
    if (!file.progress_ || !file.progress_->digest) return std::string();
    std::string hex = file.progress_->md5.hex_digest();
    file.progress_.reset();
    return hex;
}

void PartFileWriter::abandon(File& file) {
    if (file.block_ != File::kNoBlock) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::exchange(file.block_, File::kNoBlock));
    }
    changed_.notify_all();
    file.filled_ = 0;
    _wait_idle(file);
    file.progress_.reset();
}

void PartFileWriter::_wait_idle(File& file) {
    if (!file.progress_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks still queued are skipped; one being written ends first, as the descriptor may
    // be closed and its number given to another file right after.
    file.progress_->dropped = true;
    changed_.wait(lock, [&] { return file.progress_->queued == 0; });
}

size_t PartFileWriter::_take_block() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    const size_t block = free_.back();
    free_.pop_back();
    return block;
}

void PartFileWriter::_submit(File& file) {
    assert(file.progress_ && file.block_ != File::kNoBlock);
    const size_t block = std::exchange(file.block_, File::kNoBlock);
    const size_t bytes = std::exchange(file.filled_, 0);
    _queue(Task{file.progress_, file.fd_, block, bytes});
}

void PartFileWriter::_queue(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++task.progress->queued;
        queued_.push_back(std::move(task));
    }
    changed_.notify_all();
}

void PartFileWriter::_carry_out(const Task& task, std::vector<char>& read_buffer) {
    Progress& progress = *task.progress;
    if (task.read_at < 0) {
        write_all(task.fd, blocks_[task.block].get(), task.bytes, progress.name);
        if (progress.digest) progress.md5.update(blocks_[task.block].get(), task.bytes);
        return;
    }
    read_buffer.resize(std::max<size_t>(read_buffer.size(), 1 << 20));
    for (long long at = task.read_at; at < task.read_at + task.read_length;) {
        const size_t want = static_cast<size_t>(
            std::min<long long>(read_buffer.size(), task.read_at + task.read_length - at));
        const ssize_t got = ::pread(task.fd, read_buffer.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(errno_text("read " + progress.name));
        if (got == 0) throw std::runtime_error("read " + progress.name + ": the file is shorter");
        progress.md5.update(read_buffer.data(), static_cast<size_t>(got));
        at += got;
    }
}

void PartFileWriter::_helper_loop() {
    std::vector<char> read_buffer;  // for read-backs, once one comes
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // What was handed over is finished before stopping.
        changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;
        Task task = std::move(queued_.front());
        queued_.pop_front();
        Progress& progress = *task.progress;
        const bool skip = progress.dropped || progress.failure != nullptr;
        lock.unlock();
        std::exception_ptr failure;
        if (!skip) {
            try {
                _carry_out(task, read_buffer);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        if (failure && !progress.failure) {
            progress.failure = failure;
            progress.failed.store(true);
        }
        const bool caught_up = --progress.queued == 0 && progress.looked;
        if (task.read_at < 0) free_.push_back(task.block);
        task = Task();  // a dropped file's record ends here, under the lock it was counted in
        changed_.notify_all();
        if (caught_up && digested_) {
            // Outside the lock: the callback may be anything, even a call into this writer.
            lock.unlock();
            digested_();
            lock.lock();
        }
    }
}

}  // namespace orrenta
