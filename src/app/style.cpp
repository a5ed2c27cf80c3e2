// Launcher members: the style sheet (_modern_stylesheet).
#include "app/launcher.h"

namespace orrenta {

QString Launcher::_modern_stylesheet() {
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
        "stop:0 #00b7ff, stop:1 #00fff0); border-color: #00fff0; }\n");
}

}  // namespace orrenta
