// A checked download of a few hundred MiB from a loopback nginx: the download worker
// (streamed MD5 on the second core, buffered writes, one connection) against the curl
// command line followed by `md5sum -c` over the same files.
//
//   ORRENTA_BENCH_FILES (default 4) files of ORRENTA_BENCH_MIB (default 96) MiB each.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "install/download_worker.h"
#include "service/md5.h"

// environ is passed to posix_spawn so that nginx inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using orrenta::Json;

// Returns the variable only when atoi gives a positive number. Unset, "0", negative or non-numeric
// values all fall back; for example "abc" parses to 0 and yields the fallback, while "8" yields 8.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Binds a loopback socket to port 0, reads back the port the kernel assigned, and closes the
// socket so that nginx can listen on that port.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// On Linux, ru_maxrss is the process's peak resident size in KiB. The caller divides it by 1024 to
// get MiB.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Generated files served by nginx with a temporary configuration, for the whole process.
struct Site {
    // Temporary directory holding www/, sums.md5, nginx.conf, nginx's pid file and its error log.
    // The destructor removes all of it.
    fs::path root;
    int port = 0;
    // Stays -1 until posix_spawn fills it, so the destructor signals nginx only after a successful
    // start.
    pid_t nginx = -1;
    std::vector<std::string> names;
    // Hex digests, index-aligned with names. They feed both sums.md5 and the worker's download
    // list.
    std::vector<std::string> digests;
    // Total of all files, computed as files × mib MiB. With the defaults that is 4 × 96 MiB =
    // 402653184 bytes.
    long long bytes = 0;

    Site() {
        char pattern[] = "/tmp/orrenta-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        fs::create_directories(root / "www");
        const int files = env_int("ORRENTA_BENCH_FILES", 4);
        const int mib = env_int("ORRENTA_BENCH_MIB", 96);
        // One 1 MiB block is refilled for each MiB written and hashed as it goes, so the digests
        // need no second read of the files.
        std::vector<char> block(1 << 20);
        // The fixed seed makes the data repeat across runs. The seed carries on from file to file,
        // so no two files share content.
        unsigned seed = 12345;
        for (int f = 0; f < files; ++f) {
            const std::string name = "file" + std::to_string(f) + ".bin";
            std::ofstream out(root / "www" / name, std::ios::binary);
            orrenta::Md5 md5;
            for (int m = 0; m < mib; ++m) {
                // Linear congruential step with unsigned wraparound. Only the top byte of the
                // 32-bit state (>> 24) is kept.
                for (char& c : block)
                    c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                md5.update(block.data(), block.size());
            }
            names.push_back(name);
            digests.push_back(md5.hex_digest());
            bytes += static_cast<long long>(mib) << 20;
        }
        std::ofstream sums(root / "sums.md5");
        // Digest, two spaces, then a name relative to the directory: the line format md5sum -c
        // reads, run from the download folder.
        for (size_t i = 0; i < names.size(); ++i) sums << digests[i] << "  " << names[i] << "\n";

        // The port has to be known before the config is written, because the listen directive
        // embeds it.
        port = free_port();
        const fs::path conf = root / "nginx.conf";
        // "daemon off" and "master_process off" keep nginx a single foreground process whose pid
        // posix_spawn returns, so SIGTERM and waitpid reach it. All temp paths lie inside root.
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            << "pid " << (root / "nginx.pid").string() << ";\n"
                            << "error_log " << (root / "error.log").string() << ";\n"
                            << "events { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                            << "  keepalive_requests 100000;\n"
                            << "  client_body_temp_path " << (root / "tmp").string() << ";\n"
                            << "  proxy_temp_path " << (root / "tmp").string() << ";\n"
                            << "  fastcgi_temp_path " << (root / "tmp").string() << ";\n"
                            << "  uwsgi_temp_path " << (root / "tmp").string() << ";\n"
                            << "  scgi_temp_path " << (root / "tmp").string() << ";\n"
                            << "  server { listen 127.0.0.1:" << port << "; root "
                            << (root / "www").string() << "; }\n}\n";
        const std::string conf_text = conf.string();
        const std::string prefix = root.string() + "/";
        // -p makes root nginx's prefix, so relative paths resolve inside root.
        const char* argv[] = {"nginx", "-c", conf_text.c_str(), "-p", prefix.c_str(), nullptr};
        if (::posix_spawn(&nginx, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv),
                          environ) != 0) {
            throw std::runtime_error("cannot start nginx");
        }
        // Polls at most 200 times, 50 ms apart (about 10 s), with a one-byte range request for the
        // first file. The constructor returns on the first success.
        for (int i = 0; i < 200; ++i) {
            if (std::system(("curl -sf -o /dev/null " + url(names[0]) + " -r 0-0").c_str()) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not answer; see " + (root / "error.log").string());
    }
    // Runs at process exit, since site() holds a function-local static.
    ~Site() {
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ec);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

// Built on first call, before any timed loop, so files are generated and nginx is started once for
// both benchmarks.
Site& site() {
    static Site s;
    return s;
}

void BM_CheckedDownload_Worker(benchmark::State& state) {
    Site& s = site();
    Json downloads = Json::array();
    for (size_t i = 0; i < s.names.size(); ++i) {
        downloads.push_back({{"path", "data/" + s.names[i]},
                             {"url", s.url(s.names[i])},
                             {"size", (s.bytes / static_cast<long long>(s.names.size()))},
                             {"md5", s.digests[i]}});
    }
    const fs::path game = s.root / "game";
    for (auto _ : state) {
        // Deleting the folder makes every iteration download and check all files afresh.
        fs::remove_all(game);
        orrenta::DownloadWorker worker(downloads, QString::fromStdString(game.string()),
                                       Json{{"version", "1"}}, QStringLiteral("bench"));
        bool ok = false;
        QString message;
        QObject::connect(&worker, &orrenta::DownloadWorker::finished,
                         [&](bool success, const QString& m, const QString&) {
                             ok = success;
                             message = m;
                         });
        // run() executes on this thread with no event loop. ok stays false unless finished has
        // delivered success by the time run() returns.
        worker.run();
        if (!ok) state.SkipWithError(message.toStdString().c_str());
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
    // The peak is a process-wide high-water mark, so it includes file generation and the other
    // benchmark.
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void BM_CheckedDownload_CurlThenMd5sum(benchmark::State& state) {
    Site& s = site();
    const fs::path out = s.root / "curl";
    // One curl invocation fetches every file, and md5sum then checks them against sums.md5 from
    // inside out. The && chain skips md5sum when curl fails.
    std::string command = "cd " + out.string() + " && curl -sSf";
    for (const auto& name : s.names) command += " -o " + name + " " + s.url(name);
    command += " && md5sum --quiet -c " + (s.root / "sums.md5").string();
    for (auto _ : state) {
        // The folder is recreated because the cd needs it to exist.
        fs::remove_all(out);
        fs::create_directories(out);
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl or md5sum failed");
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}

}  // namespace

// Each benchmark uses wall-clock time over exactly three iterations. This one is registered first,
// so it runs first.
BENCHMARK(BM_CheckedDownload_CurlThenMd5sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_CheckedDownload_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
