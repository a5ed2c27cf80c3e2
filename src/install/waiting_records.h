// The records of finished downloads that wait for the installed-games database. UI thread only.
//
// - A record is tried once at once; while another process holds the database lock (or the
//   game folder's download lock) it is tried again from the event loop every `retry`, so no
//   window ever waits on the lock. The downloaded files stay meanwhile.
// - Each record ends once: its `done(saved)` runs when it was saved (true) or the save failed
//   for good (false); after that nothing of it runs again. A record that still waits when the
//   process ends (last_try) is only logged: no window is left to tell.
// - When a record still waits after `tell_after`, its `tell_waiting` runs once, from the event
//   loop (never inside a retry), and the retries go on while it shows its box. Not while this
//   process's own change of the database holds the lock: that one ends soon.
// - At exit there is no later: last_try gives every waiting record one try and logs how to add
//   the game for each one that still cannot be saved.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/lock_wait.h"
#include "data/json.h"

namespace orrenta {

class WaitingRecords : public QObject {
    Q_OBJECT

  public:
    using Done = std::function<void(bool saved)>;
    using TellWaiting = std::function<void(const LockBusy& busy)>;

    explicit WaitingRecords(QObject* parent = nullptr,
                            std::chrono::milliseconds retry = std::chrono::milliseconds(200),
                            std::chrono::milliseconds tell_after = kLockWaitBound);
    ~WaitingRecords() override;

    // Adds the record `record` of the game `key`; true when `done` has already run. With
    // `at_exit` there is one try only: a held lock ends it with false and the log line.
    bool add(const std::string& key, const Json& record, bool at_exit, Done done,
             TellWaiting tell_waiting);

    // The process is about to end and the event loop will not run again: one last try each.
    void last_try();

    // How many records still wait.
    size_t waiting() const { return waiting_.size(); }

  private:
    struct Record;
    void _retry(const std::shared_ptr<Record>& record);
    void _forget(const std::shared_ptr<Record>& record);

    std::chrono::milliseconds retry_;
    std::chrono::milliseconds tell_after_;
    std::vector<std::shared_ptr<Record>> waiting_;
};

}  // namespace orrenta
