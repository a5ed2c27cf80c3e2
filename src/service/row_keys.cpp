#include "service/row_keys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <utility>

namespace orrenta {

namespace {

class RowKeys : public QObject {
  public:
    RowKeys(QListWidget* list, std::function<void(QListWidgetItem*)> show)
        : QObject(list), list_(list), show_(std::move(show)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != list_ || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // With a modifier the key means something else (Ctrl+Space toggles a selection).
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
            key->key() != Qt::Key_Space) {
            return false;
        }
        QListWidgetItem* item = list_->currentItem();
        // A hidden row (filtered out by the search) may still be current; it is not shown.
        if (item == nullptr || item->isHidden()) return false;
        list_->setCurrentItem(item);  // also selects it, as a click does
        show_(item);
        return true;
    }

  private:
    QListWidget* list_;
    std::function<void(QListWidgetItem*)> show_;
};

}  // namespace

void show_row_on_keys(QListWidget* list, std::function<void(QListWidgetItem*)> show) {
    list->installEventFilter(new RowKeys(list, std::move(show)));
}

}  // namespace orrenta
