#include "app/message_box.h"

#include <QMessageBox>

namespace orrenta {

namespace {
BoxResponder& responder() {
    static BoxResponder r;
    return r;
}
}  // namespace

void set_box_responder_for_testing(BoxResponder r) { responder() = std::move(r); }

bool show_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
              bool yes_default, bool selectable) {
    if (responder()) return responder()(ShownBox{kind, title, text, yes_default, selectable});
    if (selectable && kind != BoxKind::Question) {
        QMessageBox box(kind == BoxKind::Information ? QMessageBox::Information
                        : kind == BoxKind::Warning   ? QMessageBox::Warning
                                                     : QMessageBox::Critical,
                        title, text, QMessageBox::Ok, parent);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box.exec();
        return true;
    }
    switch (kind) {
        case BoxKind::Information:
            QMessageBox::information(parent, title, text);
            return true;
        case BoxKind::Warning:
            QMessageBox::warning(parent, title, text);
            return true;
        case BoxKind::Critical:
            QMessageBox::critical(parent, title, text);
            return true;
        case BoxKind::Question:
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                         yes_default ? QMessageBox::Yes : QMessageBox::No) ==
                   QMessageBox::Yes;
    }
    return false;
}

}  // namespace orrenta
