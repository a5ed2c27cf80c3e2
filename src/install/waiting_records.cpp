#include "install/waiting_records.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "data/installed_db.h"
#include "install/installed_records.h"

namespace orrenta {

namespace {

void log_not_recorded(const std::string& key) {
    log("✗ Failed to add game to DB: " + std::string(kInstalledDbBusyText) + "; its files are " +
        "kept: install " + key + " again to add it to the library");
}

}  // namespace

struct WaitingRecords::Record {
    std::string key;
    Json record;
    Done done;
    TellWaiting tell_waiting;
    QTimer* timer = nullptr;  // owned by the holder; null until the first try failed
    QElapsedTimer clock;
    bool told = false;  // tell_waiting has been posted
};

WaitingRecords::WaitingRecords(QObject* parent, std::chrono::milliseconds retry,
                               std::chrono::milliseconds tell_after)
    : QObject(parent), retry_(retry), tell_after_(tell_after) {}

// The timers are children: they go with this, and no record runs after it.
WaitingRecords::~WaitingRecords() = default;

bool WaitingRecords::add(const std::string& key, const Json& record, bool at_exit, Done done,
                         TellWaiting tell_waiting) {
    log("Adding game to DB: " + key);
    if (const auto saved = try_add_installed_record(key, record)) {
        done(*saved);
        return true;
    }
    if (at_exit) {
        log_not_recorded(key);
        done(false);
        return true;
    }
    log(std::string("Waiting to add ") + key + ": " + kInstalledDbBusyText);
    auto waiting = std::make_shared<Record>();
    waiting->key = key;
    waiting->record = record;
    waiting->done = std::move(done);
    waiting->tell_waiting = std::move(tell_waiting);
    waiting->timer = new QTimer(this);
    waiting->timer->setInterval(static_cast<int>(retry_.count()));
    waiting->clock.start();
    waiting_.push_back(waiting);
    connect(waiting->timer, &QTimer::timeout, this, [this, waiting] { _retry(waiting); });
    waiting->timer->start();
    return false;
}

void WaitingRecords::_retry(const std::shared_ptr<Record>& waiting) {
    if (const auto saved = try_add_installed_record(waiting->key, waiting->record)) {
        // Out of the list before `done` runs: a box it opens runs the event loop.
        _forget(waiting);
        waiting->done(*saved);
        return;
    }
    // A change of this process that runs right now ends soon: not worth a box.
    if (waiting->told || waiting->clock.elapsed() < tell_after_.count() ||
        installed_db_change_runs_here()) {
        return;
    }
    waiting->told = true;
    // Opened from the event loop: a timer never fires inside its own handler, and the tries go
    // on while the box is open.
    QTimer::singleShot(0, this,
                       [tell = waiting->tell_waiting] { tell(LockBusy(kInstalledDbBusyText)); });
}

void WaitingRecords::_forget(const std::shared_ptr<Record>& waiting) {
    waiting->timer->stop();
    waiting->timer->deleteLater();
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), waiting), waiting_.end());
}

void WaitingRecords::last_try() {
    const auto waiting = std::exchange(waiting_, {});
    for (const auto& record : waiting) {
        record->timer->stop();
        record->timer->deleteLater();
        if (const auto saved = try_add_installed_record(record->key, record->record)) {
            record->done(*saved);
        } else {
            log_not_recorded(record->key);
        }
    }
}

}  // namespace orrenta
