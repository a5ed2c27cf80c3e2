// The store list with a large catalogue: filling 5,000 rows with cached logos and searching
// them. Run: QT_QPA_PLATFORM=offscreen build/bench/store_list_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/ui_thread.h"
#include "data/json.h"
#include "service/row_icons.h"
#include "shown_list.h"
#include "store/store_list.h"

namespace fs = std::filesystem;
using namespace orrenta;

namespace {

constexpr int kRows = 5000;

// Cached logo files as the image cache leaves them: 128 x 128 PNGs, one per game.
const std::vector<QString>& logo_files() {
    static std::vector<QString> files = [] {
        std::vector<QString> paths;
        const fs::path dir =
            fs::temp_directory_path() / ("orrenta-bench-logos-" + std::to_string(getpid()));
        fs::create_directories(dir);
        QImage image(128, 128, QImage::Format_ARGB32);
        for (int i = 0; i < kRows; ++i) {
            image.fill(QColor::fromHsv(i % 360, 200, 100 + i % 150));
            const QString path =
                QString::fromStdString((dir / (std::to_string(i) + ".png")).string());
            image.save(path, "PNG");
            paths.push_back(path);
        }
        return paths;
    }();
    return files;
}

Json catalogue() {
    Json games = Json::array();
    for (int i = 0; i < kRows; ++i) {
        games.push_back({{"id", "game-" + std::to_string(i)},
                         {"title", (i % 10 == 0 ? "Nebula " : "Star ") + std::to_string(i)},
                         {"price", i % 3 == 0 ? Json(9.99) : Json(0)},
                         {"description", "A long description of game " + std::to_string(i) +
                                             " with several sentences about its worlds, its "
                                             "characters and the many ways to play it."},
                         {"developer", "Studio " + std::to_string(i % 40)},
                         {"logo_url", "https://cdn.example/logo/" + std::to_string(i) + ".png"}});
    }
    return games;
}

void settle() { QApplication::processEvents(); }

// Rows only: texts, entries, search texts, size hints, one layout pass.
void BM_FillRows(benchmark::State& state) {
    const Json games = catalogue();
    bench::ShownList shown;
    for (auto _ : state) {
        fill_store_rows(&shown.list, games);
        settle();
    }
    state.counters["rows"] = shown.list.count();
}
BENCHMARK(BM_FillRows)->Unit(benchmark::kMillisecond);

// A fill (or Refresh) whose logos were decoded before: every row gets its icon at once.
// Argument: how many different logo files the rows share.
void BM_FillWithKnownLogos(benchmark::State& state) {
    const Json games = catalogue();
    const auto& files = logo_files();
    const int distinct = static_cast<int>(state.range(0));
    BackgroundThreads background;
    bench::ShownList shown;
    RowIcons icons(&shown.list, 48, background, nullptr);
    auto fill = [&] {
        icons.begin_fill();
        fill_store_rows(&shown.list, games);
        for (int row = 0; row < kRows; ++row) icons.set_row_logo(row, files[row % distinct]);
    };
    fill();  // decode once
    while (icons.waiting() > 0) settle();
    for (auto _ : state) {
        fill();
        settle();
        if (icons.waiting() != 0) state.SkipWithError("logos were decoded again");
    }
    background.wait_all();
}
BENCHMARK(BM_FillWithKnownLogos)->Arg(5000)->Arg(50)->Unit(benchmark::kMillisecond);

// The first fill after start: logos are on disk but not decoded yet. Measures the UI
// thread's longest busy stretch (what the user feels) and the time until every row has its
// icon (decoding runs on a background thread).
void BM_FirstFillDecodesInBackground(benchmark::State& state) {
    const Json games = catalogue();
    const auto& files = logo_files();
    const int distinct = static_cast<int>(state.range(0));
    bench::ShownList shown;
    double longest_ui_ms = 0;
    double all_icons_ms = 0;
    for (auto _ : state) {
        BackgroundThreads background;
        RowIcons icons(&shown.list, 48, background, nullptr);
        QElapsedTimer total;
        total.start();
        QElapsedTimer stretch;
        stretch.start();
        icons.begin_fill();
        fill_store_rows(&shown.list, games);
        for (int row = 0; row < kRows; ++row) icons.set_row_logo(row, files[row % distinct]);
        longest_ui_ms = std::max(longest_ui_ms, stretch.nsecsElapsed() / 1e6);
        while (icons.waiting() > 0) {
            stretch.restart();
            QApplication::processEvents();
            longest_ui_ms = std::max(longest_ui_ms, stretch.nsecsElapsed() / 1e6);
        }
        all_icons_ms = total.nsecsElapsed() / 1e6;
        background.wait_all();
    }
    state.counters["longest_ui_ms"] = longest_ui_ms;
    state.counters["all_icons_ms"] = all_icons_ms;
}
BENCHMARK(BM_FirstFillDecodesInBackground)
    ->Arg(5000)
    ->Arg(50)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// For comparison: decoding and scaling every row's logo on the UI thread while filling.
void BM_FillDecodingEachRowOnTheUiThread(benchmark::State& state) {
    const Json games = catalogue();
    const auto& files = logo_files();
    bench::ShownList shown;
    for (auto _ : state) {
        fill_store_rows(&shown.list, games);
        for (int row = 0; row < kRows; ++row) {
            QPixmap pixmap(files[row]);
            shown.list.item(row)->setIcon(
                QIcon(pixmap.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
        settle();
    }
}
BENCHMARK(BM_FillDecodingEachRowOnTheUiThread)->Iterations(3)->Unit(benchmark::kMillisecond);

// One keystroke of the search over 5,000 rows (alternating terms), with the relayout.
void BM_FilterRows(benchmark::State& state) {
    const Json games = catalogue();
    bench::ShownList shown;
    fill_store_rows(&shown.list, games);
    settle();
    const QString terms[] = {QStringLiteral(" NEB "), QStringLiteral("worlds"),
                             QStringLiteral("star 4"), QString()};
    size_t i = 0;
    for (auto _ : state) {
        filter_store_rows(&shown.list, terms[i++ % 4]);
        settle();
    }
}
BENCHMARK(BM_FilterRows)->Unit(benchmark::kMillisecond);

// What the window does now: the whole catalogue kept aside, its first batch listed.
void BM_FillFirstBatch(benchmark::State& state) {
    const Json games = catalogue();
    bench::ShownList shown;
    StoreRows rows(&shown.list);
    for (auto _ : state) {
        rows.fill(games);
        settle();
    }
}
BENCHMARK(BM_FillFirstBatch)->Unit(benchmark::kMillisecond);

// One keystroke of the search over the 5,000 entries, listing the first batch of matches.
void BM_FilterCatalogue(benchmark::State& state) {
    const Json games = catalogue();
    bench::ShownList shown;
    StoreRows rows(&shown.list);
    rows.fill(games);
    settle();
    const QString terms[] = {QStringLiteral(" NEB "), QStringLiteral("worlds"),
                             QStringLiteral("star 4"), QString()};
    size_t i = 0;
    for (auto _ : state) {
        rows.filter(terms[i++ % 4]);
        settle();
    }
}
BENCHMARK(BM_FilterCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    register_meta_types();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!logo_files().empty()) {
        std::error_code ec;
        fs::remove_all(fs::path(logo_files().front().toStdString()).parent_path(), ec);
    }
    return 0;
}
