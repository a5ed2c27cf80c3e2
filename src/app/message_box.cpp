/*
 * Shows the launcher's modal message boxes, or hands a description of each box to a test responder
 * when one is set. show_box builds its own QMessageBox when the text must be selectable and the
 * box is not a question, and otherwise uses Qt's static helpers. show_box_with_detail always
 * builds its own box and turns its informative label into selectable plain text.
 */
#include "app/message_box.h"

#include <QLabel>
#include <QMessageBox>

namespace orrenta {

namespace {
// A function-local static, created on first use; an empty std::function here means real boxes are
// shown.
BoxResponder& responder() {
    static BoxResponder r;
    return r;
}
}  // namespace

void set_box_responder_for_testing(BoxResponder r) { responder() = std::move(r); }

namespace {
QMessageBox::Icon icon_of(BoxKind kind) {
    switch (kind) {
        case BoxKind::Information:
            return QMessageBox::Information;
        case BoxKind::Warning:
            return QMessageBox::Warning;
        case BoxKind::Critical:
            return QMessageBox::Critical;
        case BoxKind::Question:
            return QMessageBox::Question;
    }
    // Reached only for a value outside the four kinds.
    return QMessageBox::NoIcon;
}

constexpr Qt::TextInteractionFlags kSelectable =
    Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
}  // namespace

bool show_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
              bool yes_default, bool selectable) {
    // With a responder set, no widget is created and the responder's return value is passed back
    // for every kind, not just questions.
    if (responder()) return responder()(ShownBox{kind, title, text, yes_default, selectable});
    // A selectable question falls through to QMessageBox::question, so the selectable flag has no
    // effect on questions.
    if (selectable && kind != BoxKind::Question) {
        QMessageBox box(icon_of(kind), title, text, QMessageBox::Ok, parent);
        box.setTextInteractionFlags(kSelectable);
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

void show_box_with_detail(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
                          const QString& detail) {
    if (responder()) {
        // Detail boxes reach the responder with yes_default and selectable both true.
        responder()(ShownBox{kind, title, text, true, true, detail});
        return;
    }
    QMessageBox box(icon_of(kind), title, text, QMessageBox::Ok, parent);
    box.setInformativeText(detail);
    // Qt names the label of the informative text; plain text, so a link is shown as it is.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(kSelectable);
    }
    box.exec();
}

}  // namespace orrenta
