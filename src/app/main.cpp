#include <QApplication>
#include <QTimer>
#include <iostream>
#include <string>

#include "app/launcher.h"
#include "app/process_exit.h"
#include "data/json.h"
#include "data/paths.h"

int main(int argc, char** argv) {
    std::string error;
    if (!orrenta::create_data_folders(&error)) {
        std::cerr << "Orrenta Games cannot start: " << error << std::endl;
        return 1;
    }

    QApplication app(argc, argv);  // takes Qt's own options out of argv
    orrenta::register_meta_types();

    const QString url = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    orrenta::Launcher window;
    if (window.gate_refused()) {
        orrenta::end_process(0);
        return 0;
    }
    window.show();

    if (!url.isEmpty()) {
        QTimer::singleShot(500, &window, [&window, url] { window.handle_protocol_url(url); });
    }

    const int status = app.exec();
    // Background requests may still be blocked on the network: leave without waiting.
    orrenta::end_process(status);
    return status;
}
