// A loopback TCP server whose script answers each request with whatever bytes it likes:
// answers no HTTP library would send (cut bodies, endless interim answers, ranges ignored).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orrenta::test {

class RawServer {
  public:
    // Runs on a connection's own thread with the request's head (request line and headers).
    // Returns whether the connection stays open for another request.
    using Script = std::function<bool(int fd, const std::string& head)>;

    explicit RawServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~RawServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> threads;
        {
            // Connections still open are ended; their threads take the mutex to finish.
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : connections_) {
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Connections accepted so far.
    int connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(connections_.size());
    }

    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

    // Sends all of `bytes`; false when the peer has gone.
    static bool send_all(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The value of header `name` in `head` ("" when it is not there); case of the name ignored.
    static std::string header(const std::string& head, const std::string& name) {
        std::string lower_head = head;
        std::string lower_name = name + ":";
        for (auto& c : lower_head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : lower_name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower_head.find("\r\n" + lower_name);
        if (at == std::string::npos) return "";
        size_t start = at + 2 + lower_name.size();
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    // The offset of a "Range: bytes=N-" request, 0 without one.
    static long long range_start(const std::string& head) {
        const std::string range = header(head, "Range");
        if (range.rfind("bytes=", 0) != 0) return 0;
        return std::stoll(range.substr(6));
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        char piece[4096];
        for (;;) {
            const size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(fd, piece, sizeof(piece), 0);
                if (n <= 0) break;
                buffer.append(piece, static_cast<size_t>(n));
                continue;
            }
            const std::string head = buffer.substr(0, end + 2);
            buffer.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(head);
            }
            if (stopping_ || !script_(fd, head)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& open : connections_) {
            if (open == fd) open = -1;
        }
        ::close(fd);
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::vector<std::string> heads_;
};

}  // namespace orrenta::test
