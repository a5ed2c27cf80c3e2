// Launcher members: the style sheet (_modern_stylesheet).
#include "app/launcher.h"

namespace orrenta {

// Returns the window's whole Qt style sheet as one string. Rules naming an object name
// (detailCard, primary, ghostBtn) reach only widgets whose objectName is set to exactly that, so
// renaming either side silently drops the styling. Rules with an object name outrank the plain
// type rules, so ghostBtn and primary keep their own look when focused or disabled only because
// they have rules of their own for those states. The menu and scroll bar rules override the
// platform's light defaults.
QString Launcher::_modern_stylesheet() {
    // Each focus rule adds a 2px ring and takes the same amount from the padding, so the content
    // box keeps its size when the focus moves. A plain button goes from padding 8px 12px with no
    // border to 2+6 and 2+10. A ghost button goes from 1px border plus 6px 10px padding (7 and 11)
    // to 2+5 and 2+9. A line edit goes from 8 to 2+6, a list item from 10 to 2+8, and a tab from
    // 10px 18px to 2+8 and 2+16. Changing any padding here means changing its focus rule by the
    // same amount. Setting add-line and sub-line to zero size removes the scroll bar's arrow
    // buttons.
    return QStringLiteral(
        "QWidget { background: #0c0f12; color: #dfe9f2; font-family: \"sans-serif\"; }\n"
        "QFrame { border: none; }\n"
        "QTabWidget::pane { border: none; }\n"
        "QTabWidget { border: none; }\n"
        "QTabBar::tab { background: #0f1316; padding: 10px 18px; border-radius: 10px; "
        "color: #9fb3c8; margin-right: 6px; border: none; }\n"
        "QTabBar::tab:selected { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #022b3a, stop:1 #005f73); color: #e9fbff; }\n"
        "QListWidget { background: transparent; border: none; outline: none; }\n"
        "QListWidget::item { background: #0f1416; border-radius: 10px; margin: 6px; "
        "padding: 10px; border: none; }\n"
        "QListWidget::item:selected { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #063047, stop:1 #006a88); }\n"
        "QFrame#detailCard { background: rgba(0,0,0,0.20); border: none; border-radius:12px; "
        "padding:14px; }\n"
        "QLineEdit { background: #0f1416; border: none; padding: 8px; border-radius: 8px; "
        "color: #e6f3f8; }\n"
        "QTextEdit { background: transparent; border: none; border-radius: 8px; "
        "color: #cfe9f6; }\n"
        "QPushButton { background: #182025; color: #dff4ff; border-radius: 10px; "
        "padding: 8px 12px; border: none; }\n"
        "QPushButton#primary { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #00b7ff, stop:1 #00fff0); color: #002020; font-weight: 700; }\n"
        "QPushButton#ghostBtn { background: transparent; border: 1px solid "
        "rgba(255,255,255,0.06); color: #bfe8f2; border-radius: 10px; padding: 6px 10px; }\n"
        "QProgressBar { background: rgba(255,255,255,0.03); border-radius: 8px; border: none; "
        "text-align: center; color: #e9fbff; font-weight: 600; font-size: 12px; }\n"
        "QProgressBar::chunk { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #00b7ff, stop:1 #00fff0); border-radius: 8px; }\n"
        "QWidget:focus { outline: none; }\n"
        "QCheckBox { color: #b8c2d1; }\n"
        "QCheckBox::indicator { width: 18px; height: 18px; border-radius: 4px; "
        "border: 2px solid #3a4a5a; background: #0f1416; }\n"
        "QCheckBox::indicator:checked { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #00b7ff, stop:1 #00fff0); border-color: #00fff0; }\n"
        // Keyboard users see where the focus is: a ring on every control that takes it. The
        // padding gives back what the ring takes, so nothing moves when the focus does.
        "QPushButton:focus { border: 2px solid #8ef0ff; padding: 6px 10px; }\n"
        "QPushButton#ghostBtn:focus { border: 2px solid #8ef0ff; padding: 5px 9px; }\n"
        "QLineEdit:focus { border: 2px solid #8ef0ff; padding: 6px; }\n"
        "QTextEdit:focus { border: 2px solid #8ef0ff; }\n"
        "QListWidget:focus { border: 2px solid #8ef0ff; border-radius: 10px; }\n"
        "QListWidget::item:focus { border: 2px solid #8ef0ff; padding: 8px; }\n"
        "QTabBar::tab:focus { border: 2px solid #8ef0ff; padding: 8px 16px; }\n"
        "QCheckBox:focus { color: #e9fbff; }\n"
        "QCheckBox::indicator:focus { border-color: #8ef0ff; }\n"
        // A button that does nothing looks like it.
        "QPushButton:disabled { background: #11171b; color: #56636e; }\n"
        "QPushButton#primary:disabled { background: #1a2a30; color: #5f7a84; }\n"
        "QPushButton#ghostBtn:disabled { background: transparent; color: #56636e; }\n"
        // Menus (the download queue's) mark the item under the mouse or the arrow keys.
        "QMenu { background: #0f1416; color: #dfe9f2; border: 1px solid #26323a; "
        "padding: 4px; }\n"
        "QMenu::item { background: transparent; padding: 6px 18px; border-radius: 6px; }\n"
        "QMenu::item:selected { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #063047, stop:1 #006a88); color: #e9fbff; }\n"
        "QMenu::item:disabled { color: #56636e; }\n"
        // Scroll bars in the window's colours instead of the platform's light ones.
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
        "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }\n"
        "QScrollBar::handle { background: #26323a; border-radius: 3px; }\n"
        "QScrollBar::handle:vertical { min-height: 28px; }\n"
        "QScrollBar::handle:horizontal { min-width: 28px; }\n"
        "QScrollBar::handle:hover { background: #00708f; }\n"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n");
}

}  // namespace orrenta
