// Logo icons of list rows. Files are decoded and scaled off the UI thread, and each decoded
// logo is kept by its file path, so a rebuilt list or many rows sharing a logo cost no new
// decoding. Cache files are never rewritten, so a path always names the same picture.
#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QListWidget;

namespace orrenta {

class BackgroundThreads;

// Runs `change`, which changes the data of rows `first` to `last` of `list`, with the list's
// model silent, then announces the range as changed once. With an accessibility bridge on,
// every announced change is a message to the screen reader, so thousands of single-row
// notices would hold the window for seconds. UI thread.
void change_rows_at_once(QListWidget* list, int first, int last,
                         const std::function<void()>& change);

class RowIcons : public QObject {
    Q_OBJECT

  public:
    // Icons for the rows of `list`, fitted into `edge` x `edge` pixels. UI thread only.
    RowIcons(QListWidget* list, int edge, BackgroundThreads& background, QObject* parent);
    ~RowIcons() override;

    // The list is being rebuilt: logos still on their way to the old rows are dropped.
    void begin_fill();
    // Which fill the list currently shows; an answer for an older one must be dropped.
    int generation() const { return generation_; }

    // Gives row `row` of the current fill the logo in the file `path`: at once when that file
    // was decoded before, otherwise once it has been decoded (the next event loop pass starts
    // that). A file that cannot be decoded leaves the row without an icon.
    void set_row_logo(int row, const QString& path);

    // Rows waiting for a logo to be decoded (for tests and the benchmark).
    int waiting() const { return static_cast<int>(waiting_rows_); }

    // The picture in `path`, fitted into `edge` x `edge` keeping its aspect ratio with smooth
    // scaling; a null image when the file cannot be decoded. Any thread.
    static QImage decode_scaled(const QString& path, int edge);

  private:
    struct Decoded {
        QString path;
        QImage image;
    };

    void _start_decoding();
    void _apply(int generation, const std::vector<Decoded>& batch);
    // Gives the rows waiting for `path` their icon; widens [first, last] by the rows changed.
    void _apply_icon(const QString& path, const QIcon& icon, int* first, int* last);
    const QIcon* _known(const QString& path);

    QListWidget* list_;
    int edge_;
    BackgroundThreads& background_;
    int generation_ = 0;
    // Read by the decoding thread to stop early once its fill is replaced.
    std::shared_ptr<std::atomic<int>> live_generation_;
    QHash<QString, QIcon> icons_;     // decoded for the current fill
    QHash<QString, QIcon> previous_;  // decoded for the fill before, reused when asked again
    QHash<QString, std::vector<int>> waiting_;  // path -> rows of the current fill
    size_t waiting_rows_ = 0;
    QStringList to_decode_;
    bool decode_scheduled_ = false;
};

}  // namespace orrenta
