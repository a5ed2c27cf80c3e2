// A wide-area link between download clients and a loopback server, for bench/run: every byte
// is held for half a round trip in each direction, every new connection first waits one round
// trip (its handshake), the server-to-client direction can be held to one link rate shared by
// all connections and to a rate of each connection's own (what loss on a long path does to one
// TCP flow, or a CDN's cap per connection), every connection can be broken after a number of
// server-to-client bytes, and the link can go down (new connections refused, open ones reset)
// and come up again. Single-threaded (epoll); listens on loopback only.
//
//   bench_proxy --upstream PORT [--rtt-ms 30] [--rate-mbit 0] [--conn-rate-mbit 0]
//               [--break-after BYTES] [--break-kind reset|close|both] [--window-kib 4096]
//               [--client-send-kib 0]
//               [--max-connections 1024]
//
// Prints "LISTEN <port> CONTROL <port>" on standard output. A client of the control port sends
// one line and reads one JSON line back:
//   stats    the bytes that went over the link (server to client, headers included), the HTTP/1
//            requests (header blocks) that went up, the connections, how many were broken, how
//            many were refused, and the proxy's own CPU time
//   reset    the same counts, then zeroes them
//   seconds  the bytes over the link in each whole second since the last reset
//   down     the link goes down: the listening port closes (connecting is refused) and every
//            open connection is reset; answers the counts
//   up       the same port listens again; answers the counts ("up_failed" when it cannot)
// Ends on SIGTERM or SIGINT, and when the process that started it ends.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::int64_t;

Nanos now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

volatile sig_atomic_t stopping = 0;
void on_stop(int) { stopping = 1; }

struct Options {
    int upstream = 0;
    Nanos half_rtt = 15'000'000;
    double rate_bytes_per_ns = 0;       // 0: no link rate
    double conn_rate_bytes_per_ns = 0;  // 0: no rate of each connection's own
    long long break_after = 0;          // 0: never break
    std::string break_kind = "both";
    size_t window = 4u << 20;  // bytes one direction of one connection may hold
    size_t max_connections = 1024;
    size_t client_send_buffer = 0;  // bytes; 0: the system's own
};

// Beyond this the proxy stops reading until the queues drain, whatever the connections.
constexpr size_t kMaxHeld = 512u << 20;
constexpr size_t kReadBlock = 64u << 10;
// A connection's share of the link per turn, so that connections interleave as on one wire.
constexpr size_t kQuantum = 16u << 10;
// What a connection held to its own rate may save up while it has nothing to send: a burst no
// larger than a TCP sender's.
constexpr Nanos kConnBurst = 50'000'000;
// The per-second counts kept, an hour's worth.
constexpr size_t kMaxSeconds = 3600;

// Blocks of kReadBlock bytes; read into as they are (no zero fill) and kept for reuse, so
// that the proxy pays for neither on every read.
using Block = std::unique_ptr<char[]>;

struct Chunk {
    Nanos release = 0;
    Block block;
    size_t size = 0;
    size_t sent = 0;
};

// One direction of one connection: what was read from `from`, waiting to be written to `to`.
struct Flow {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    size_t held = 0;
    bool eof = false;      // `from` has ended; `to` gets a FIN once the queue is empty
    bool shut = false;     // that FIN was sent
    bool blocked = false;  // `to` said EAGAIN; wait for EPOLLOUT
    long long passed = 0;  // bytes written to `to`
};

struct Connection {
    std::uint64_t id = 0;
    Nanos open_at = 0;  // before this nothing goes up: the handshake's round trip
    bool upstream_ready = false;
    bool reset_on_break = true;
    Flow up;               // client to server
    Flow down;             // server to client, over the link
    int header_match = 0;  // how much of "\r\n\r\n" the last bytes going up matched
    std::uint32_t client_events = 0;
    std::uint32_t server_events = 0;
    double tokens = kQuantum;  // of the connection's own rate, when it has one
    Nanos refilled_at = 0;
};

struct Stats {
    long long link_bytes = 0;
    long long up_bytes = 0;
    long long requests = 0;
    long long connections = 0;
    long long broken = 0;
    long long refused = 0;
    size_t peak_open = 0;
    double cpu_ms_at_reset = 0;
    Nanos reset_at = 0;
    std::vector<long long> seconds;  // bytes over the link in each second since reset_at
};

// CPU time of this process so far, in ms: how busy the link itself was.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class Proxy {
  public:
    explicit Proxy(Options options) : options_(std::move(options)) {}
    int run();

  private:
    int listen_loopback(int* port);
    void add(int fd, std::uint64_t tag, std::uint32_t events);
    void accept_clients();
    void answer_control();
    void on_event(std::uint64_t tag, std::uint32_t events);
    void read_into(Connection& c, Flow& flow, bool going_up);
    void pump(Nanos now);
    bool flush(Connection& c, Flow& flow, Nanos now, size_t limit, size_t* written);
    void update_interest(Connection& c);
    void close_connection(std::uint64_t id);
    void break_connection(Connection& c);
    Nanos next_wake(Nanos now) const;
    Block take_block();
    void give_block(Block block);
    std::string stats_json() const;
    void refill(Nanos now);
    // The bytes this connection may send now at its own rate (SIZE_MAX without one).
    size_t connection_allowance(Connection& c, Nanos now);
    void count_link_bytes(long long bytes, Nanos now);
    void go_down();
    bool go_up();
    void reset_stats();

    Options options_;
    int epoll_ = -1;
    int listener_ = -1;
    int listen_port_ = 0;
    int control_ = -1;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    size_t held_ = 0;
    Stats stats_;
    double tokens_ = 0;
    bool waiting_for_link_ = false;  // due bytes were held back for want of tokens
    Nanos refilled_at_ = 0;
    std::uint64_t turn_ = 0;  // where the link's round-robin starts
    std::vector<Block> spare_;
};

// Tags in epoll data: 0 listener, 1 control, else connection id * 2 + (1 for the server side).
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kControlTag = 1;

// Listens on `*port`, or on a free one when it is 0; exits when it cannot at the start.
int Proxy::listen_loopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1024) != 0) {
        if (*port != 0) {  // coming up again: the caller reports it
            ::close(fd);
            return -1;
        }
        std::perror("bench_proxy: listen");
        std::exit(2);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void Proxy::add(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

int Proxy::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    int port = 0;
    int control_port = 0;
    listener_ = listen_loopback(&port);
    listen_port_ = port;
    control_ = listen_loopback(&control_port);
    add(listener_, kListenerTag, EPOLLIN);
    add(control_, kControlTag, EPOLLIN);
    std::printf("LISTEN %d CONTROL %d\n", port, control_port);
    std::fflush(stdout);
    refilled_at_ = now_ns();
    stats_.reset_at = refilled_at_;

    std::vector<epoll_event> events(256);
    while (stopping == 0 && ::getppid() != 1) {
        const Nanos now = now_ns();
        const Nanos wake = next_wake(now);
        // Round up: a byte leaves at most a millisecond late, never early.
        const int timeout_ms =
            static_cast<int>(std::min<Nanos>((wake - now + 999'999) / 1'000'000, 1000));
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   std::max(timeout_ms, 0));
        if (n < 0 && errno != EINTR) {
            std::perror("bench_proxy: epoll_wait");
            return 2;
        }
        for (int i = 0; i < n; ++i)
            on_event(events[static_cast<size_t>(i)].data.u64,
                     events[static_cast<size_t>(i)].events);
        pump(now_ns());
    }
    return 0;
}

Nanos Proxy::next_wake(Nanos now) const {
    Nanos wake = now + 1'000'000'000;
    for (const auto& [id, c] : connections_) {
        for (const Flow* flow : {&c->up, &c->down}) {
            if (flow->queue.empty() || flow->blocked) continue;
            if (flow == &c->up && !c->upstream_ready) continue;
            Nanos at = flow->queue.front().release;
            if (flow == &c->down && options_.rate_bytes_per_ns > 0 && tokens_ < kQuantum) {
                // Waits for the link: wake when a quantum has been earned.
                const Nanos earned =
                    now + static_cast<Nanos>((kQuantum - tokens_) / options_.rate_bytes_per_ns);
                at = std::max(at, earned);
            }
            if (flow == &c->down && options_.conn_rate_bytes_per_ns > 0 && c->tokens < kQuantum) {
                const Nanos earned =
                    c->refilled_at +
                    static_cast<Nanos>((kQuantum - c->tokens) / options_.conn_rate_bytes_per_ns);
                at = std::max(at, earned);
            }
            wake = std::min(wake, at);
        }
    }
    return wake;
}

Block Proxy::take_block() {
    if (spare_.empty()) return Block(new char[kReadBlock]);
    Block block = std::move(spare_.back());
    spare_.pop_back();
    return block;
}

void Proxy::give_block(Block block) {
    // Up to what the proxy may hold at once is kept; beyond that blocks go back.
    if (spare_.size() < kMaxHeld / kReadBlock) spare_.push_back(std::move(block));
}

void Proxy::accept_clients() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        if (connections_.size() >= options_.max_connections) {
            ++stats_.refused;
            ::close(client);
            continue;
        }
        // Bytes count as over the link once they are handed to the client's socket: a send
        // buffer of the system's own size (megabytes on loopback) takes in bytes that a real
        // link still holds on its far side, and counts them early. Small only on request: below
        // two of loopback's 64 KiB segments it stalls clients that keep them (delayed acks).
        if (options_.client_send_buffer > 0) {
            const int send_buffer = static_cast<int>(options_.client_send_buffer);
            ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(options_.upstream));
        if (server < 0 ||
            (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
             errno != EINPROGRESS)) {
            if (server >= 0) ::close(server);
            ::close(client);
            ++stats_.refused;
            continue;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->id = next_id_++;
        c->refilled_at = now_ns();
        c->open_at = c->refilled_at + 2 * options_.half_rtt;
        c->reset_on_break =
            options_.break_kind == "reset" || (options_.break_kind == "both" && c->id % 2 == 1);
        c->up.from = client;
        c->up.to = server;
        c->down.from = server;
        c->down.to = client;
        c->client_events = EPOLLIN | EPOLLRDHUP;
        c->server_events = EPOLLOUT;  // connected once writable
        add(client, c->id * 2, c->client_events);
        add(server, c->id * 2 + 1, c->server_events);
        ++stats_.connections;
        connections_[c->id] = std::move(c);
        stats_.peak_open = std::max(stats_.peak_open, connections_.size());
    }
}

std::string Proxy::stats_json() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"link_bytes\": %lld, \"up_bytes\": %lld, \"requests\": %lld, "
                  "\"connections\": %lld, \"broken\": %lld, \"refused\": %lld, \"open\": %zu, "
                  "\"peak_open\": %zu, \"held\": %zu, \"cpu_ms\": %.1f, \"down\": %s}\n",
                  stats_.link_bytes, stats_.up_bytes, stats_.requests, stats_.connections,
                  stats_.broken, stats_.refused, connections_.size(), stats_.peak_open, held_,
                  cpu_ms() - stats_.cpu_ms_at_reset, listener_ < 0 ? "true" : "false");
    return text;
}

void Proxy::reset_stats() {
    stats_ = Stats{};
    stats_.peak_open = connections_.size();
    stats_.cpu_ms_at_reset = cpu_ms();
    stats_.reset_at = now_ns();
}

void Proxy::count_link_bytes(long long bytes, Nanos now) {
    stats_.link_bytes += bytes;
    const auto second =
        static_cast<size_t>(std::max<Nanos>(now - stats_.reset_at, 0) / 1'000'000'000);
    if (second >= kMaxSeconds) return;
    if (stats_.seconds.size() <= second) stats_.seconds.resize(second + 1, 0);
    stats_.seconds[second] += bytes;
}

// Down: whoever connects is refused by the kernel (nothing listens), and what was open ends
// with a reset, as when a router restarts.
void Proxy::go_down() {
    if (listener_ < 0) return;
    ::close(listener_);
    listener_ = -1;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : connections_) ids.push_back(id);
    for (const std::uint64_t id : ids) {
        Connection& c = *connections_[id];
        c.reset_on_break = true;
        break_connection(c);
    }
}

bool Proxy::go_up() {
    if (listener_ >= 0) return true;
    int port = listen_port_;
    listener_ = listen_loopback(&port);
    if (listener_ < 0) return false;
    add(listener_, kListenerTag, EPOLLIN);
    return true;
}

// The control client is local and sends its line at once; a short blocking read bounds it.
void Proxy::answer_control() {
    const int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char line[64] = {};
    const ssize_t got = ::recv(fd, line, sizeof line - 1, 0);
    const std::string command = got > 0 ? std::string(line, static_cast<size_t>(got)) : "";
    auto is = [&](const char* word) { return command.rfind(word, 0) == 0; };
    std::string answer;
    if (is("seconds")) {
        answer = "{\"seconds\": [";
        for (size_t i = 0; i < stats_.seconds.size(); ++i) {
            answer += (i == 0 ? "" : ", ") + std::to_string(stats_.seconds[i]);
        }
        answer += "]}\n";
    } else if (is("down")) {
        go_down();
        answer = stats_json();
    } else if (is("up")) {
        answer = go_up() ? stats_json() : "{\"up_failed\": true}\n";
    } else {
        answer = stats_json();
        if (is("reset")) reset_stats();
    }
    const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)sent;
    ::close(fd);
}

void Proxy::on_event(std::uint64_t tag, std::uint32_t events) {
    if (tag == kListenerTag) return accept_clients();
    if (tag == kControlTag) return answer_control();
    const auto found = connections_.find(tag / 2);
    if (found == connections_.end()) return;  // closed earlier in this batch
    Connection& c = *found->second;
    const bool server_side = tag % 2 == 1;
    if (server_side && !c.upstream_ready && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.down.from, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return close_connection(c.id);
        c.upstream_ready = true;
    }
    Flow& reading = server_side ? c.down : c.up;
    Flow& writing = server_side ? c.up : c.down;  // the flow that writes to this side
    if (events & EPOLLOUT) writing.blocked = false;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        read_into(c, reading, !server_side);
        if (connections_.count(tag / 2) == 0) return;
    }
    update_interest(c);
}

void Proxy::read_into(Connection& c, Flow& flow, bool going_up) {
    if (flow.eof) return;
    const Nanos now = now_ns();
    while (flow.held < options_.window && held_ < kMaxHeld) {
        Chunk chunk;
        chunk.block = take_block();
        const ssize_t got = ::read(flow.from, chunk.block.get(), kReadBlock);
        if (got <= 0) give_block(std::move(chunk.block));
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got < 0) return close_connection(c.id);  // a reset: nothing more to deliver
        if (got == 0) {
            flow.eof = true;
            return;
        }
        chunk.size = static_cast<size_t>(got);
        if (going_up) {
            stats_.up_bytes += got;
            // Requests are counted by their header blocks' ends; our clients send no bodies.
            static const char kEnd[] = "\r\n\r\n";
            for (size_t i = 0; i < chunk.size; ++i) {
                const char ch = chunk.block[i];
                if (ch == kEnd[c.header_match]) {
                    if (++c.header_match == 4) {
                        ++stats_.requests;
                        c.header_match = 0;
                    }
                } else {
                    c.header_match = ch == '\r' ? 1 : 0;
                }
            }
            chunk.release = std::max(now, c.open_at) + options_.half_rtt;
        } else {
            chunk.release = now + options_.half_rtt;
        }
        flow.held += chunk.size;
        held_ += chunk.size;
        flow.queue.push_back(std::move(chunk));
    }
}

// Writes what is due from `flow`, at most `limit` bytes; false when the connection went.
bool Proxy::flush(Connection& c, Flow& flow, Nanos now, size_t limit, size_t* written) {
    *written = 0;
    while (!flow.queue.empty() && !flow.blocked && *written < limit) {
        Chunk& head = flow.queue.front();
        if (head.release > now) break;
        size_t n = std::min(head.size - head.sent, limit - *written);
        const bool over_link = &flow == &c.down;
        if (over_link && options_.break_after > 0) {
            n = static_cast<size_t>(
                std::min<long long>(static_cast<long long>(n), options_.break_after - flow.passed));
        }
        const ssize_t put = ::send(flow.to, head.block.get() + head.sent, n, MSG_NOSIGNAL);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            flow.blocked = true;
            break;
        }
        if (put < 0) {
            close_connection(c.id);
            return false;
        }
        head.sent += static_cast<size_t>(put);
        flow.passed += put;
        *written += static_cast<size_t>(put);
        flow.held -= static_cast<size_t>(put);
        held_ -= static_cast<size_t>(put);
        if (over_link) {
            count_link_bytes(put, now);
            if (options_.conn_rate_bytes_per_ns > 0) c.tokens -= static_cast<double>(put);
        }
        if (head.sent == head.size) {
            give_block(std::move(head.block));
            flow.queue.pop_front();
        }
        if (over_link && options_.break_after > 0 && flow.passed >= options_.break_after) {
            break_connection(c);
            return false;
        }
    }
    return true;
}

void Proxy::break_connection(Connection& c) {
    ++stats_.broken;
    if (c.reset_on_break) {
        linger hard{1, 0};  // close sends a reset
        ::setsockopt(c.down.to, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close_connection(c.id);
}

void Proxy::refill(Nanos now) {
    if (options_.rate_bytes_per_ns <= 0) return;
    tokens_ += static_cast<double>(now - refilled_at_) * options_.rate_bytes_per_ns;
    refilled_at_ = now;
    // An idle link saves up 4 ms at most. A busy one keeps what a late wake-up earned, so that
    // the proxy's own scheduling never lowers the rate; a quarter second bounds the catch-up.
    const double cap = options_.rate_bytes_per_ns * (waiting_for_link_ ? 250e6 : 4e6);
    tokens_ = std::min(tokens_, std::max<double>(kQuantum, cap));
}

size_t Proxy::connection_allowance(Connection& c, Nanos now) {
    const double rate = options_.conn_rate_bytes_per_ns;
    if (rate <= 0) return SIZE_MAX;
    c.tokens += static_cast<double>(now - c.refilled_at) * rate;
    c.refilled_at = now;
    c.tokens = std::min(c.tokens, std::max<double>(kQuantum, rate * kConnBurst));
    return c.tokens >= 1 ? static_cast<size_t>(c.tokens) : 0;
}

void Proxy::pump(Nanos now) {
    refill(now);
    waiting_for_link_ = false;
    std::vector<std::uint64_t> ids;
    ids.reserve(connections_.size());
    for (const auto& [id, c] : connections_) ids.push_back(id);
    if (ids.empty()) return;
    const bool rated = options_.rate_bytes_per_ns > 0;
    // The link goes round the connections a quantum at a time while it has tokens.
    bool moved = true;
    const size_t start = static_cast<size_t>(turn_++ % ids.size());
    while (moved) {
        moved = false;
        for (size_t k = 0; k < ids.size(); ++k) {
            const auto found = connections_.find(ids[(start + k) % ids.size()]);
            if (found == connections_.end()) continue;
            Connection& c = *found->second;
            size_t written = 0;
            if (c.upstream_ready && !flush(c, c.up, now, SIZE_MAX, &written)) continue;
            size_t link_limit = SIZE_MAX;
            if (rated) {
                link_limit =
                    tokens_ >= 1 ? std::min<size_t>(kQuantum, static_cast<size_t>(tokens_)) : 0;
            }
            const size_t own_limit = connection_allowance(c, now);
            const size_t limit = std::min(link_limit, own_limit);
            if (!flush(c, c.down, now, limit, &written)) continue;
            if (rated) {
                tokens_ -= static_cast<double>(written);
                if (written > 0 && written == limit) moved = true;
                // Due bytes left behind for want of the link's tokens: the link is busy.
                if (written == link_limit && !c.down.queue.empty() &&
                    c.down.queue.front().release <= now) {
                    waiting_for_link_ = true;
                }
            }
            // A side that ended and whose bytes are all delivered passes the end on.
            for (Flow* flow : {&c.up, &c.down}) {
                if (flow->eof && flow->queue.empty() && !flow->shut) {
                    ::shutdown(flow->to, SHUT_WR);
                    flow->shut = true;
                }
            }
            if (c.up.shut && c.down.shut) {
                close_connection(c.id);
                continue;
            }
            update_interest(c);
        }
    }
}

void Proxy::update_interest(Connection& c) {
    const bool room = held_ < kMaxHeld;
    std::uint32_t client = 0;
    std::uint32_t server = 0;
    if (!c.up.eof && c.up.held < options_.window && room) client |= EPOLLIN | EPOLLRDHUP;
    if (!c.down.eof && c.down.held < options_.window && room) server |= EPOLLIN | EPOLLRDHUP;
    if (c.down.blocked) client |= EPOLLOUT;
    if (c.up.blocked || !c.upstream_ready) server |= EPOLLOUT;
    epoll_event ev{};
    if (client != c.client_events) {
        ev.events = client;
        ev.data.u64 = c.id * 2;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.down.to, &ev);
        c.client_events = client;
    }
    if (server != c.server_events) {
        ev.events = server;
        ev.data.u64 = c.id * 2 + 1;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.down.from, &ev);
        c.server_events = server;
    }
}

void Proxy::close_connection(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& c = *found->second;
    held_ -= c.up.held + c.down.held;
    ::close(c.down.to);
    ::close(c.down.from);
    connections_.erase(found);
    // Connections that stopped reading for want of room may read again.
    if (held_ < kMaxHeld) {
        for (auto& [other_id, other] : connections_) update_interest(*other);
    }
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--upstream") {
            options->upstream = std::atoi(value);
        } else if (key == "--rtt-ms") {
            options->half_rtt = static_cast<Nanos>(std::atof(value) * 1e6 / 2);
        } else if (key == "--rate-mbit") {
            options->rate_bytes_per_ns = std::atof(value) * 1e6 / 8 / 1e9;
        } else if (key == "--conn-rate-mbit") {
            options->conn_rate_bytes_per_ns = std::atof(value) * 1e6 / 8 / 1e9;
        } else if (key == "--break-after") {
            options->break_after = std::atoll(value);
        } else if (key == "--break-kind") {
            options->break_kind = value;
        } else if (key == "--window-kib") {
            options->window = static_cast<size_t>(std::atol(value)) << 10;
        } else if (key == "--client-send-kib") {
            options->client_send_buffer = static_cast<size_t>(std::atol(value)) << 10;
        } else if (key == "--max-connections") {
            options->max_connections = static_cast<size_t>(std::atol(value));
        } else {
            return false;
        }
    }
    const std::string kind = options->break_kind;
    return argc % 2 == 1 && options->upstream > 0 && options->upstream < 65536 &&
           options->half_rtt >= 0 && options->rate_bytes_per_ns >= 0 &&
           options->conn_rate_bytes_per_ns >= 0 && options->break_after >= 0 &&
           options->window >= kReadBlock && options->max_connections > 0 &&
           (kind == "reset" || kind == "close" || kind == "both");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: bench_proxy --upstream PORT [--rtt-ms 30] [--rate-mbit 0] "
                     "[--conn-rate-mbit 0] [--break-after BYTES] [--break-kind reset|close|both] "
                     "[--window-kib 4096] "
                     "[--max-connections 1024] [--client-send-kib 0]\n");
        return 2;
    }
    // Ends with the process that started it, even when that one is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 0;
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return Proxy(options).run();
}
