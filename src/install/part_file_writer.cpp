#include "install/part_file_writer.h"

#include "base/fd.h"

namespace orrenta {

PartFileWriter::PartFileWriter(size_t block_size, size_t block_count)
    : block_size_(block_size < 1 ? 1 : block_size) {
    if (block_count < 2) block_count = 2;
    for (size_t i = 0; i < block_count; ++i) {
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        if (i > 0) free_.push_back(i);
    }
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
    digest_ = digest;
    if (digest_) {
        md5_ = std::make_unique<Md5>();
        if (!helper_.joinable()) helper_ = std::thread([this] { helper_loop(); });
    }
}

void PartFileWriter::write(const char* data, size_t size) {
    while (size > 0) {
        const size_t n = std::min(size, block_size_ - filled_);
        std::copy(data, data + n, blocks_[current_].get() + filled_);
        filled_ += n;
        data += n;
        size -= n;
        if (filled_ == block_size_) submit();
    }
}

std::string PartFileWriter::finish() {
    if (filled_ > 0) submit();
    if (!digest_) return std::string();
    wait_idle();
    std::string hex = md5_->hex_digest();
    md5_.reset();
    return hex;
}

void PartFileWriter::abandon() {
    filled_ = 0;
    wait_idle();
    md5_.reset();
}

void PartFileWriter::submit() {
    try {
        write_all(fd_, blocks_[current_].get(), filled_, name_);
    } catch (...) {
        filled_ = 0;
        throw;
    }
    if (!digest_) {
        filled_ = 0;
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.emplace_back(current_, filled_);
    filled_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
}

void PartFileWriter::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
}

void PartFileWriter::helper_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping
        const auto [block, bytes] = queued_.front();
        queued_.pop_front();
        busy_ = true;
        lock.unlock();
        md5_->update(blocks_[block].get(), bytes);  // md5_ only changes while idle
        lock.lock();
        busy_ = false;
        free_.push_back(block);
        changed_.notify_all();
    }
}

}  // namespace orrenta
