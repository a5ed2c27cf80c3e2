// orrenta-devstore: serves the sample store on a loopback port until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "devstore.h"

namespace {

namespace fs = std::filesystem;
using orrenta::devstore::Options;

// Printed for --help and after every parse error; parse sets no defaults itself, so an option that
// is not given keeps the value Options already holds.
const char* const kUsage =
    "usage: orrenta-devstore [options]\n"
    "  --host HOST              loopback address to bind (default 127.0.0.1)\n"
    "  --port N                 port (default 8765; 0 picks a free one)\n"
    "  --port-file PATH         write the chosen port to PATH\n"
    "  --demo-token-file PATH   write a sign-in token of the demo account to PATH (mode 0600)\n"
    "  --state-file PATH        keep accounts, sign-ins and published versions in PATH\n"
    "  --sample-game PATH       the orrenta-sample-game binary (default: next to this program)\n"
    "  --windows-game PATH      orrenta-windows-sample-game.exe (default: next to this program;\n"
    "                           without it Lantern Keep gets a stub that shows nothing)\n"
    "  --firebase-key KEY       API key the display-name lookup accepts\n"
    "  --large-mib N            size of Deep Archive's data file in MiB (default 200)\n"
    "  --large-rate-mib N       serve that file at N MiB/s, 0 for no limit (default 48)\n"
    "  --no-sizes               manifests without sizes (installs start without a question)\n"
    "  --quiet                  no request log\n";

// A purely textual check with no name resolution: "localhost", "::1" or any string that starts
// with "127." is accepted.
bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Walks argv once; value() consumes the next argument and throws when the option is the last one.
// Conversion failures from stoi, stoull and stod are std::exceptions too, so main reports every
// one of them with the usage text and exit code 2.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            o.port = std::stoi(value());
        } else if (a == "--port-file") {
            o.port_file = value();
        } else if (a == "--demo-token-file") {
            o.demo_token_file = value();
        } else if (a == "--state-file") {
            o.state_file = value();
        } else if (a == "--sample-game") {
            o.sample_game = value();
        } else if (a == "--windows-game") {
            o.windows_game = value();
        } else if (a == "--firebase-key") {
            o.firebase_key = value();
        } else if (a == "--large-mib") {
            // Shifting by 20 turns MiB into bytes: --large-mib 200 gives 209715200.
            o.large_bytes = std::stoull(value()) << 20;
        } else if (a == "--large-rate-mib") {
            o.large_rate_mib = std::stod(value());
        } else if (a == "--no-sizes") {
            o.no_sizes = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            // --help exits with status 0 at once, before any later argument is looked at.
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    // The checks run after the loop, so they apply to the value in effect, whether given or
    // default; port 0 passes and later means any free port.
    if (!is_loopback(o.host)) throw std::invalid_argument("--host must be a loopback address");
    if (o.port < 0 || o.port > 65535) throw std::invalid_argument("--port out of range");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        parse(argc, argv, options);
    } catch (const std::exception& e) {
        std::cerr << "orrenta-devstore: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // The default game paths sit next to the running executable, which is located through the
    // Linux /proc/self/exe link rather than through argv[0].
    const fs::path own_folder = fs::read_symlink("/proc/self/exe").parent_path();
    if (options.sample_game.empty()) {
        options.sample_game = (own_folder / "orrenta-sample-game").string();
    }
    if (options.windows_game.empty()) {
        options.windows_game = (own_folder / "orrenta-windows-sample-game.exe").string();
    }

    // Every thread inherits the blocked signals; one thread waits for them and ends the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // The mask is set before QGuiApplication and the server start any thread, so every later
    // thread inherits it and none of them takes the default, process-ending action; only the
    // sigwait thread below receives these three signals.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Text in the generated pictures needs fonts, hence a (windowless) GUI application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable has to be set before this constructor, which picks the platform
    // plugin; the DevStore constructor renders the images, so this object must exist first.
    QGuiApplication app(argc, argv);

    try {
        orrenta::devstore::DevStore store(options);
        std::string error;
        // Binding comes before the port file is written, because with --port 0 only bind learns
        // the real port.
        if (!store.bind(&error)) {
            std::cerr << "orrenta-devstore: " << error << "\n";
            return 1;
        }
        // The token is written with mode 0600 because it signs in as the demo account; each call
        // to demo_token issues a fresh token.
        if (!options.demo_token_file.empty() &&
            !orrenta::devstore::write_file(options.demo_token_file, store.demo_token(), 0600)) {
            std::cerr << "orrenta-devstore: cannot write " << options.demo_token_file << "\n";
            return 1;
        }
        if (!options.port_file.empty() &&
            !orrenta::devstore::write_file(options.port_file, std::to_string(store.port()) + "\n",
                                           0644)) {
            std::cerr << "orrenta-devstore: cannot write " << options.port_file << "\n";
            return 1;
        }
        std::printf(
            "orrenta-devstore: serving %s (files also from %s)\n"
            "orrenta-devstore: demo account demo@orrenta.test / demo1234\n"
            "orrenta-devstore: publish a new version: curl -d '' %s/admin/publish/ID"
            " (or open %s/admin)\n",
            store.base_url().c_str(), store.second_origin().c_str(), store.origin().c_str(),
            store.origin().c_str());
        // The store falls back to a stub when it cannot read the Windows game file; the path
        // printed is the one it tried.
        if (store.windows_game_is_stub()) {
            std::printf(
                "orrenta-devstore: no Windows sample game at %s: Lantern Keep gets a stub that "
                "shows nothing under Wine (install gcc-mingw-w64-x86-64 and rebuild)\n",
                options.windows_game.c_str());
        }
        // Flushed so that a parent reading stdout through a pipe sees the banner before serve
        // blocks.
        std::fflush(stdout);

        // Nothing is left to save at that point (the state file is written on each change),
        // and stopping the server could come before it listens: leave at once.
        std::thread([stop_signals] {
            int signal = 0;
            // Any of the three blocked signals wakes this thread; _Exit skips destructors and
            // atexit handlers, so stdout is flushed by hand first.
            sigwait(&stop_signals, &signal);
            std::fflush(stdout);
            std::_Exit(0);
        }).detach();
        // Blocks this thread in the server loop; it returns only when the server stops.
        store.serve();
        std::fflush(stdout);
        std::_Exit(1);  // the server stopped by itself
    } catch (const std::exception& e) {
        // Construction failures land here, such as an unreadable sample game, and give exit code 1
        // rather than the usage code 2.
        std::cerr << "orrenta-devstore: " << e.what() << "\n";
        return 1;
    }
}
