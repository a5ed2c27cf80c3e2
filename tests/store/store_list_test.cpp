#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QListWidget>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "store/store_list.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using namespace std::chrono_literals;

Json games(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", std::to_string(i)},
                        {"title", "Game " + std::to_string(i)},
                        {"description", "About " + std::to_string(i)}});
    }
    return list;
}

// A screen reader's bridge turns every model notice into messages: a fill of many rows is
// one insertion and one change, also when it replaces an earlier fill.
TEST(StoreRows, AFillIsOneInsertionAndOneChange) {
    QListWidget list;
    fill_store_rows(&list, games(3));
    int inserted = 0;
    int changed = 0;
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
    fill_store_rows(&list, games(500));
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(list.count(), 500);
    EXPECT_EQ(list.item(499)->text(), "Game 499 ");
    EXPECT_EQ(list.item(499)->data(Qt::AccessibleTextRole).toString(), "Game 499")
        << "a screen reader hears the row's layout space";
    EXPECT_EQ(list.item(499)->data(kSearchDescriptionRole).toString(), "about 499");
    EXPECT_EQ(list.item(499)->sizeHint(), QSize(300, 64));
}

class Slices : public ::testing::Test {
  protected:
    // Runs the event loop until the run has ended or nothing moves any more.
    void settle() {
        for (int i = 0; i < 200 && !finished; ++i) QCoreApplication::processEvents();
    }

    void start(
        int count, int slice_ms, std::function<bool()> go_on = [] { return true; }) {
        for_each_in_slices(
            &context, count, slice_ms, std::move(go_on),
            [this](int i) {
                if (slow) std::this_thread::sleep_for(2ms);
                steps.push_back(i);
            },
            [this] {
                EXPECT_FALSE(finished) << "done() ran twice";
                finished = true;
            });
    }

    QObject context;
    bool slow = false;
    std::vector<int> steps;
    bool finished = false;
};

TEST_F(Slices, ALongRunIsSplitOverPassesOfTheEventLoop) {
    slow = true;
    start(20, 5);
    EXPECT_GE(steps.size(), 1u);
    EXPECT_LE(steps.size(), 4u) << "the first slice ran far past its time";
    EXPECT_FALSE(finished);
    settle();
    EXPECT_TRUE(finished);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(steps, expected) << "every step once, in order";
}

TEST_F(Slices, AShortRunEndsAtOnce) {
    start(3, 50);
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(finished);

    // Nothing to go through: done() at once.
    finished = false;
    steps.clear();
    start(0, 50);
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(finished);
}

TEST_F(Slices, AStoppedRunGoesNoFurtherAndIsNotDone) {
    slow = true;
    bool go_on = true;
    start(50, 3, [&] { return go_on; });
    const size_t before = steps.size();
    ASSERT_LT(before, 50u);
    go_on = false;  // as when the list is filled anew
    settle();
    EXPECT_EQ(steps.size(), before);
    EXPECT_FALSE(finished);
}

TEST(SlicesContext, AGoneContextEndsTheRun) {
    auto context = std::make_unique<QObject>();
    std::vector<int> steps;
    bool finished = false;
    for_each_in_slices(
        context.get(), 50, 3, [] { return true; },
        [&](int i) {
            std::this_thread::sleep_for(2ms);
            steps.push_back(i);
        },
        [&] { finished = true; });
    const size_t before = steps.size();
    ASSERT_LT(before, 50u);
    context.reset();
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(steps.size(), before);
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace orrenta
