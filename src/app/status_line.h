// The window's status line. Every text is put on the label at once, so the label's text is
// always the latest one asked for; only the painting is held back, to one repaint per frame:
// a game with thousands of files announces each of them, far faster than anyone can read.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QLabel;

namespace orrenta {

class StatusLine : public QObject {
    Q_OBJECT

  public:
    // UI thread.
    StatusLine(QLabel* label, QObject* parent);

    // UI thread: the label's text becomes `text`; it is painted now, or at the end of the
    // current frame when the label was painted less than a frame ago.
    void set(const QString& text);

    static constexpr int kFrameMs = 33;

  private:
    void _release();

    QPointer<QLabel> label_;
    QElapsedTimer since_painted_;
    QTimer release_;
    bool held_ = false;
};

}  // namespace orrenta
