/*
 * Tests the store list's helpers against real Qt widgets. fill_store_rows replaces a list's rows
 * with one model insertion and one change. for_each_in_slices runs a loop in time-limited slices
 * over passes of the event loop; it stops when go_on says so or its context object is gone.
 * StoreRows holds the whole catalogue but lists it in batches of 10, and grows the list when
 * fetched, searched, asked for an id, or driven by keys and the scroll bar. Its on_rows hook
 * reports each batch it lists.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "service/entry_rows.h"
#include "store/store_list.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using namespace std::chrono_literals;

// Builds count entries whose ids are the indexes as text, so each row's title, description and
// search text follow from its position.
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
    // Connected after the first fill of 3, so the counters see only the refill of 500 that
    // replaces those rows.
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
    fill_store_rows(&list, games(500));
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(list.count(), 500);
    // The shown text carries a trailing space; the accessible text below must not.
    EXPECT_EQ(list.item(499)->text(), "Game 499 ");
    EXPECT_EQ(list.item(499)->data(Qt::AccessibleTextRole).toString(), "Game 499")
        << "a screen reader hears the row's layout space";
    // The search role holds the description in lower case, so searches can compare without case.
    EXPECT_EQ(list.item(499)->data(kSearchDescriptionRole).toString(), "about 499");
    // Every row gets the same fixed size hint of 300 by 64.
    EXPECT_EQ(list.item(499)->sizeHint(), QSize(300, 64));
}

class Slices : public ::testing::Test {
  protected:
    // Runs the event loop until the run has ended or nothing moves any more.
    void settle() {
        // The 200 passes are a cap, so a run that never finishes cannot hang the test.
        for (int i = 0; i < 200 && !finished; ++i) QCoreApplication::processEvents();
    }

    // Each step records its index and, when slow is set, takes 2 ms, so a few steps use up a
    // slice. The done callback fails the test if it runs twice. The default go_on never stops the
    // run.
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
    // Steps of 2 ms against a 5 ms slice.
    slow = true;
    start(20, 5);
    // The first slice runs before start returns, so at least one step is already done. About three
    // steps fit its 5 ms, and four is the most allowed.
    EXPECT_GE(steps.size(), 1u);
    EXPECT_LE(steps.size(), 4u) << "the first slice ran far past its time";
    EXPECT_FALSE(finished);
    settle();
    EXPECT_TRUE(finished);
    std::vector<int> expected(20);
    // Expected steps: 0 to 19, each once.
    for (int i = 0; i < 20; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(steps, expected) << "every step once, in order";
}

TEST_F(Slices, AShortRunEndsAtOnce) {
    // Three fast steps fit one 50 ms slice, so the run and done() both finish before start
    // returns.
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
    // Fifty steps of 2 ms cannot fit a 3 ms slice, so the run is still going after its first
    // slice.
    start(50, 3, [&] { return go_on; });
    const size_t before = steps.size();
    ASSERT_LT(before, 50u);
    go_on = false;  // as when the list is filled anew
    settle();
    // Once go_on answers false, no further step runs and done() is never called.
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
    // Deleting the context while steps remain ends the run, without calling done().
    context.reset();
    // Fifty passes are more than enough for the rest of the run to go on, if it had not stopped.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(steps.size(), before);
    EXPECT_FALSE(finished);
}

// The catalogue behind a list that is handed out in batches of 10.
class BatchedRows : public ::testing::Test {
  protected:
    void SetUp() override {
        // Records every batch StoreRows lists, as first row, last row and whether the list was
        // rebuilt.
        rows.on_rows = [this](int first, int last, bool rebuilt) {
            calls.emplace_back(first, last, rebuilt);
        };
        QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, [this] { ++inserted; });
    }

    QString text(int row) const { return list.item(row)->text(); }

    QListWidget list;
    // Declared after list, so it is built after the list it points at and destroyed before it.
    StoreRows rows{&list, 10};
    std::vector<std::tuple<int, int, bool>> calls;  // first, last, rebuilt
    int inserted = 0;
};

TEST_F(BatchedRows, TheListGrowsABatchAtATimeInCatalogueOrder) {
    rows.fill(games(25));
    // A fill lists only the first batch, while matching() counts all 25 entries, and no row is
    // made current.
    EXPECT_EQ(list.count(), 10);
    EXPECT_EQ(rows.matching(), 25);
    EXPECT_EQ(list.currentItem(), nullptr);
    rows.fetch_more();
    EXPECT_EQ(list.count(), 20);
    rows.fetch_more();
    EXPECT_EQ(list.count(), 25) << "the last batch is what is left";
    EXPECT_FALSE(rows.can_fetch_more());
    // Fetching past the end leaves the count at 25.
    rows.fetch_more();
    EXPECT_EQ(list.count(), 25);
    for (int row = 0; row < 25; ++row) {
        ASSERT_EQ(text(row), QString("Game %1 ").arg(row));
        ASSERT_EQ(rows.entry_of_row(row)["id"], std::to_string(row));
        ASSERT_EQ(row_entry(list.item(row))["id"], std::to_string(row));
    }
    EXPECT_EQ(list.item(24)->data(Qt::AccessibleTextRole).toString(), "Game 24");
    EXPECT_EQ(inserted, 3) << "a batch is one insertion for a screen reader's bridge";
    using Call = std::tuple<int, int, bool>;
    // Worked: 25 entries in batches of 10 give rows 0 to 9 rebuilt by the fill, then 10 to 19 and
    // 20 to 24.
    EXPECT_EQ(calls, (std::vector<Call>{{0, 9, true}, {10, 19, false}, {20, 24, false}}))
        << "the logos of a batch are asked for once, for its rows";

    // A new catalogue starts from the top, whatever was fetched before.
    rows.fill(games(4));
    EXPECT_EQ(list.count(), 4);
    // The refill of 4 reports a single rebuilt batch, rows 0 to 3.
    EXPECT_EQ(calls.back(), Call(0, 3, true));
}

// The search looks at the whole catalogue, not at the rows listed so far.
TEST_F(BatchedRows, TheSearchCoversEveryEntry) {
    rows.fill(games(40));
    struct Case {
        const char* text;
        int matching;
        int listed;
        const char* first_row;
    };
    // The search text is trimmed and compared without case. An empty text matches all 40 and lists
    // the first batch again.
    const Case cases[] = {
        {"game 37", 1, 1, "Game 37 "},      // far past the first batch
        {"  ABOUT 3 ", 11, 10, "Game 3 "},  // 3 and 30 to 39, a batch of them
        {"nothing like it", 0, 0, nullptr},
        {"", 40, 10, "Game 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rows.filter(QString::fromUtf8(c.text));
        EXPECT_EQ(rows.matching(), c.matching);
        ASSERT_EQ(list.count(), c.listed);
        if (c.first_row != nullptr) {
            EXPECT_EQ(text(0), c.first_row);
        }
    }
    rows.filter("about 3");
    // fetch_all lists the eleventh match, game 39, beyond the first batch of 10.
    rows.fetch_all();
    EXPECT_EQ(list.count(), 11);
    EXPECT_EQ(text(10), "Game 39 ");
    EXPECT_EQ(rows.entry_of_row(10)["id"], "39");

    // A new catalogue lists every entry again, whatever the search box holds.
    rows.fill(games(40));
    // A refill drops the search, so every entry matches again.
    EXPECT_EQ(rows.matching(), 40);
}

TEST_F(BatchedRows, AGameBeyondTheListedRowsIsFetchedByItsId) {
    Json store = games(40);
    // An entry whose id is a number, not text.
    store.push_back({{"id", 99}, {"title", "Numbered"}});
    rows.fill(store);
    // Finding id 23 lists whole batches up to it: rows 0 to 29.
    QListWidgetItem* item = rows.fetch_row_of("23");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(row_entry(item)["id"], "23");
    EXPECT_EQ(list.count(), 30) << "rows come in whole batches, as scrolling lists them";
    EXPECT_EQ(rows.fetch_row_of("99"), nullptr) << "an id that is not text never matches";
    EXPECT_EQ(rows.fetch_row_of("no such game"), nullptr);

    // Left out by the search: not listed, but still in the catalogue.
    rows.filter("game 1");
    // The search "game 1" keeps Game 1 and Games 10 to 19, so no row of 23 is listed. find() still
    // reaches it in the catalogue.
    EXPECT_EQ(rows.fetch_row_of("23"), nullptr);
    ASSERT_NE(rows.find("23"), nullptr);
    EXPECT_EQ((*rows.find("23"))["title"], "Game 23");
    EXPECT_EQ(rows.find("nowhere"), nullptr);
}

// Keys and the scroll bar reach every entry: End the last one, Down past the listed rows.
TEST_F(BatchedRows, KeysAndScrollingReachEveryEntry) {
    // Shown and exposed, so key presses and scrolling act on a real viewport.
    list.resize(300, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    struct Case {
        const char* what;
        std::function<void()> act;
        int listed;
        int current;
    };
    // Down from the last listed row, PageDown near the end and scrolling to the bottom each list
    // one more batch. Down also moves to row 10. End lists all 45 and makes the last row current.
    const Case cases[] = {
        {"Down on the last listed row",
         [&] {
             list.setCurrentRow(9);
             QTest::keyClick(&list, Qt::Key_Down);
         },
         20, 10},
        {"PageDown near the end of the listed rows",
         [&] {
             list.setCurrentRow(8);
             QTest::keyClick(&list, Qt::Key_PageDown);
         },
         20, -1},
        {"the scroll bar pulled to its end", [&] { list.scrollToBottom(); }, 20, -1},
        {"End",
         [&] {
             list.setCurrentRow(0);  // as the list's focus gives it
             QTest::keyClick(&list, Qt::Key_End);
         },
         45, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh fill of 45 entries, with 10 rows listed.
        rows.fill(games(45));
        c.act();
        EXPECT_EQ(list.count(), c.listed);
        if (c.current >= 0) {
            EXPECT_EQ(list.currentRow(), c.current);
        }
    }
}

}  // namespace
}  // namespace orrenta
