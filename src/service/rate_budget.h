// The bytes that all transfers together may still receive under a bandwidth limit: a token
// bucket refilled at the limit, holding at most a tenth of a second's worth, so that no second
// runs far past the limit after a pause. A piece that was held back is taken whole when the
// bucket is not empty (the debt is paid before the next one), so pieces are never split.
// Thread: one thread (the transfers' own).
#pragma once

#include <chrono>

namespace orrenta {

class RateBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // Above 0: bytes per second from `now` on; 0 or less: no limit.
    void set_limit(long long bytes_per_s, Clock::time_point now);
    bool limited() const { return limit_ > 0; }
    long long limit() const { return limit_; }  // 0: none
    // Takes `bytes` when anything is left at `now` (the bucket may then go below zero); false
    // when the piece must wait.
    bool take(long long bytes, Clock::time_point now);
    // Whether a piece would be taken at `now`.
    bool open(Clock::time_point now);
    // Milliseconds until open(), at least 1; 0 when open now.
    int wait_ms(Clock::time_point now);

  private:
    void _refill(Clock::time_point now);

    long long limit_ = 0;
    double tokens_ = 0;
    Clock::time_point refilled_{};
};

}  // namespace orrenta
