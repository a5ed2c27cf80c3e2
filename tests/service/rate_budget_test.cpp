/*
 * Walks RateBudget through one timeline from a fixed t0. A new limit starts empty and refills at
 * the limit per second. A piece may take more than is left, and the resulting debt keeps it closed
 * until repaid. Idle time earns at most a tenth of a second's bytes.
 */
#include "service/rate_budget.h"

#include <gtest/gtest.h>

namespace orrenta {
namespace {

using ms = std::chrono::milliseconds;

TEST(RateBudget, RefillsAtTheLimitAndHoldsATenthOfASecond) {
    const RateBudget::Clock::time_point t0{};
    RateBudget budget;
    EXPECT_TRUE(budget.take(1 << 30, t0)) << "no limit holds nothing back";

    budget.set_limit(1000, t0);
    EXPECT_FALSE(budget.take(500, t0)) << "a new limit starts empty";
    EXPECT_EQ(budget.wait_ms(t0), 1);
    EXPECT_TRUE(budget.take(500, t0 + ms(50))) << "50 bytes left: the piece goes whole";
    EXPECT_FALSE(budget.open(t0 + ms(100))) << "the debt is paid first";
    // Worked at 1000 bytes per second: at 50 ms, 50 bytes are earned and 500 taken, a debt of 450;
    // by 100 ms it is 400. The budget opens only at 501 ms, one past the point where the debt
    // reaches zero.
    EXPECT_EQ(budget.wait_ms(t0 + ms(100)), 401);
    EXPECT_FALSE(budget.open(t0 + ms(500)));
    EXPECT_TRUE(budget.open(t0 + ms(501)));

    // A long pause earns at most a tenth of a second's bytes.
    EXPECT_TRUE(budget.take(100, t0 + ms(10000)));
    EXPECT_FALSE(budget.open(t0 + ms(10000))) << "idle time became a burst";

    budget.set_limit(0, t0 + ms(10000));
    EXPECT_TRUE(budget.take(1 << 30, t0 + ms(10000))) << "a lifted limit still holds back";
}

}  // namespace
}  // namespace orrenta
