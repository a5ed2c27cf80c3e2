/*
 * Gives list rows their logos, either from earlier decodes or from decoding on a background
 * thread. set_row_logo records the rows waiting on each path and schedules one decode pass per
 * event-loop turn. The background thread sends decoded images back in batches, and _apply sets
 * them on the waiting rows as a single model change. A generation counter, bumped by begin_fill
 * and mirrored in a shared atomic, lets both the thread and _apply drop work for a replaced fill.
 */
#include "service/row_icons.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QMetaObject>
#include <QPixmap>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "base/ui_thread.h"
#include "service/image_decode.h"

namespace orrenta {

namespace {
constexpr int kBatchSize = 64;   // logos handed to the UI thread at once
constexpr qint64 kBatchMs = 50;  // ... or after this long, whichever comes first
}  // namespace

void change_rows_at_once(QListWidget* list, int first, int last,
                         const std::function<void()>& change) {
    QAbstractItemModel* model = list->model();
    {
        const QSignalBlocker quiet(model);
        change();
    }
    // The range is checked after the change, so `change` still runs for an empty range such as the
    // 0..-1 that _apply passes.
    if (first < 0 || last < first || last >= model->rowCount()) return;
    emit model->dataChanged(model->index(first, 0), model->index(last, 0));
}

RowIcons::RowIcons(QListWidget* list, int edge, BackgroundThreads& background, QObject* parent)
    : QObject(parent),
      list_(list),
      edge_(edge),
      background_(background),
      live_generation_(std::make_shared<std::atomic<int>>(0)) {}

// Generations count up from 0, so -1 matches none; a decoding thread still running stops before
// its next path.
RowIcons::~RowIcons() { live_generation_->store(-1); }

void RowIcons::begin_fill() {
    ++generation_;
    live_generation_->store(generation_);
    // Keep the last fill's icons for the next one only: a Refresh mostly shows the same
    // logos, and logos that left the catalogue are let go.
    previous_ = std::move(icons_);
    icons_.clear();
    waiting_.clear();
    waiting_rows_ = 0;
    to_decode_.clear();
}

const QIcon* RowIcons::_known(const QString& path) {
    auto it = icons_.constFind(path);
    if (it != icons_.constEnd()) return &it.value();
    auto old = previous_.find(path);
    if (old == previous_.end()) return nullptr;
    // A reused icon moves into the current map, so the next begin_fill keeps it again as long as
    // every fill asks for it.
    auto moved = icons_.insert(path, old.value());
    previous_.erase(old);
    return &moved.value();
}

void RowIcons::set_row_logo(int row, const QString& path) {
    if (const QIcon* icon = _known(path)) {
        if (QListWidgetItem* item = list_->item(row)) item->setIcon(*icon);
        return;
    }
    auto& rows = waiting_[path];
    // Only the first row asking for a path queues it, so a logo shared by many rows is decoded
    // once.
    if (rows.empty()) to_decode_.append(path);
    rows.push_back(row);
    ++waiting_rows_;
    if (!decode_scheduled_) {
        decode_scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            decode_scheduled_ = false;
            _start_decoding();
        });
    }
}

void RowIcons::_start_decoding() {
    if (to_decode_.isEmpty()) return;
    QStringList paths;
    paths.swap(to_decode_);
    const int generation = generation_;
    const int edge = edge_;
    auto live = live_generation_;
    // This object outlives the thread: its owner waits for every background thread before
    // its children are destroyed.
    background_.start([this, paths, generation, edge, live] {
        std::vector<Decoded> batch;
        QElapsedTimer since_sent;
        since_sent.start();
        auto send = [&] {
            if (batch.empty()) return;
            QMetaObject::invokeMethod(
                this, [this, generation, done = std::move(batch)] { _apply(generation, done); },
                Qt::QueuedConnection);
            batch.clear();
            since_sent.restart();
        };
        for (const QString& path : paths) {
            // Checked before each decode, so a new fill or the destructor stops the thread early.
            // Batches already sent are dropped by _apply's own check.
            if (live->load() != generation) return;
            batch.push_back({path, decode_scaled(path, edge)});
            // A batch is sent after 64 images or 50 ms since the last send, whichever comes first,
            // so slow decodes still appear steadily.
            if (static_cast<int>(batch.size()) >= kBatchSize || since_sent.elapsed() >= kBatchMs) {
                send();
            }
        }
        send();
    });
}

void RowIcons::_apply(int generation, const std::vector<Decoded>& batch) {
    if (generation != generation_) return;
    list_->setUpdatesEnabled(false);
    // The whole batch is one change of the rows it touches.
    int first = std::numeric_limits<int>::max();
    int last = -1;
    // The changed rows are known only after the loop, so the helper announces nothing and the
    // notice is sent below.
    change_rows_at_once(list_, 0, -1, [&] {
        for (const Decoded& decoded : batch) {
            QIcon icon;
            if (!decoded.image.isNull()) icon = QIcon(QPixmap::fromImage(decoded.image));
            // A failed decode is stored as a null icon too, so its path is not decoded again for
            // this fill.
            icons_.insert(decoded.path, icon);
            _apply_icon(decoded.path, icon, &first, &last);
        }
    });
    if (last >= 0) {
        QAbstractItemModel* model = list_->model();
        emit model->dataChanged(model->index(first, 0), model->index(last, 0));
    }
    list_->setUpdatesEnabled(true);
}

void RowIcons::_apply_icon(const QString& path, const QIcon& icon, int* first, int* last) {
    auto it = waiting_.find(path);
    if (it == waiting_.end()) return;
    if (!icon.isNull()) {
        for (int row : it.value()) {
            if (QListWidgetItem* item = list_->item(row)) {
                item->setIcon(icon);
                *first = std::min(*first, row);
                *last = std::max(*last, row);
            }
        }
    }
    // Rows waiting on a null icon also leave the count, so waiting() reaches 0 even when some
    // files cannot be decoded.
    waiting_rows_ -= it.value().size();
    waiting_.erase(it);
}

QImage RowIcons::decode_scaled(const QString& path, int edge) {
    return read_scaled_image(path, QSize(edge, edge));
}

}  // namespace orrenta
