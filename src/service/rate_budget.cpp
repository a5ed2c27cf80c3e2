/*
 * Tokens are the bytes still allowed. _refill adds the limit times the elapsed seconds, capped at
 * a tenth of a second's worth. take spends tokens even below zero, and wait_ms says how long until
 * the balance is positive again.
 */
#include "service/rate_budget.h"

#include <algorithm>
#include <cmath>

namespace orrenta {

void RateBudget::set_limit(long long bytes_per_s, Clock::time_point now) {
    if (bytes_per_s == limit_) return;
    _refill(now);
    limit_ = std::max(0LL, bytes_per_s);
    // Lowering the limit also cuts a balance above the new cap; a debt is kept.
    tokens_ = std::min(tokens_, limit_ / 10.0);
    refilled_ = now;
}

void RateBudget::_refill(Clock::time_point now) {
    if (limit_ <= 0) return;
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    if (seconds > 0) {
        tokens_ = std::min(tokens_ + seconds * static_cast<double>(limit_), limit_ / 10.0);
        refilled_ = now;
    }
}

bool RateBudget::open(Clock::time_point now) {
    if (limit_ <= 0) return true;
    _refill(now);
    return tokens_ > 0;
}

bool RateBudget::take(long long bytes, Clock::time_point now) {
    if (limit_ <= 0) return true;
    if (!open(now)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
}

int RateBudget::wait_ms(Clock::time_point now) {
    if (open(now)) return 0;
    // The wait targets one token, since open needs more than zero. Example: at 1000 B/s with
    // tokens at -499, (1 + 499) * 1000 / 1000 = 500 ms.
    const double ms = (1.0 - tokens_) * 1000.0 / static_cast<double>(limit_);
    return static_cast<int>(std::max(1.0, std::ceil(ms)));
}

}  // namespace orrenta
