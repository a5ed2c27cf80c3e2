#include "app/status_line.h"

#include <QLabel>

namespace orrenta {

StatusLine::StatusLine(QLabel* label, QObject* parent) : QObject(parent), label_(label) {
    release_.setSingleShot(true);
    connect(&release_, &QTimer::timeout, this, &StatusLine::_release);
}

void StatusLine::set(const QString& text) {
    if (!label_) return;
    if (!held_ && since_painted_.isValid() && since_painted_.elapsed() < kFrameMs) {
        // Painted a moment ago: later texts of this frame only replace the text.
        held_ = true;
        label_->setUpdatesEnabled(false);
        release_.start(static_cast<int>(kFrameMs - since_painted_.elapsed()));
    }
    label_->setText(text);
    if (!held_) since_painted_.start();
}

void StatusLine::_release() {
    held_ = false;
    since_painted_.start();
    if (label_) label_->setUpdatesEnabled(true);  // repaints with the latest text
}

}  // namespace orrenta
