// Every message box of the launcher goes through here, so tests can answer them.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace orrenta {

enum class BoxKind { Information, Warning, Critical, Question };

struct ShownBox {
    BoxKind kind;
    QString title;
    QString text;
    bool yes_default = true;  // questions: Yes (else No) is the default button
    bool selectable = false;  // the text can be selected and copied, also with the keyboard
    QString detail = {};      // shown below the text, always selectable (show_box_with_detail)
};

// Answers boxes instead of showing them: returns true for Yes (questions); the return value
// of other kinds is ignored. An empty responder restores real boxes.
using BoxResponder = std::function<bool(const ShownBox&)>;
void set_box_responder_for_testing(BoxResponder responder);

// A modal box with the standard buttons (OK; Yes and No for questions, Yes the default unless
// `yes_default` is false), parent `parent`. UI thread only. True when a question was answered
// Yes; Escape and the close button count as No. With `selectable` the text can be copied (a
// link the user has to open).
bool show_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
              bool yes_default = true, bool selectable = false);

// A box with one OK button whose `text` is followed by `detail` as plain text that can be
// selected and copied with the mouse or the keyboard (a link to open by hand). Not for
// questions. UI thread only.
void show_box_with_detail(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
                          const QString& detail);

}  // namespace orrenta
