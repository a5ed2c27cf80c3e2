// Verification of an installation without local digests (every file hashed) against md5sum
// over the same files, and the trusted case (existence tests only).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/verification.h"
#include "service/md5.h"

namespace {

namespace fs = std::filesystem;
using orrenta::Json;

// 3000 files of 64 KiB each, so one full hashing pass reads 3000 × 65536 = 196,608,000 bytes, the
// figure the byte rate is built on.
constexpr int kFiles = 3000;
constexpr size_t kFileSize = 64 * 1024;

// A temporary game folder filled with generated files, plus a remote manifest listing each file's
// path, size and md5, and a local manifest that is an exact copy of it.
struct Installation {
    fs::path folder;
    Json remote = Json::object();
    Json trusted_local = Json::object();

    Installation() {
        std::string pattern = (fs::temp_directory_path() / "orrenta-verify-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern names the created folder;
        // without a folder no benchmark can run, hence the abort.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        Json files = Json::array();
        std::string content(kFileSize, '\0');
        for (int i = 0; i < kFiles; ++i) {
            // Byte b of file i is the low byte of b * 131 + i, so every file differs from the
            // others; for example, byte 2 of file 1 is 263, stored as 7.
            for (size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>(b * 131 + i);
            // Files spread over 30 subfolders by i % 30; for example, file 47 lands in
            // data/17/file47.bin.
            const std::string path =
                "data/" + std::to_string(i % 30) + "/file" + std::to_string(i) + ".bin";
            fs::create_directories((folder / path).parent_path());
            // The temporary stream closes at the end of the statement, so the file is complete on
            // disk before the next one is written.
            std::ofstream(folder / path, std::ios::binary) << content;
            files.push_back(
                {{"path", path}, {"size", kFileSize}, {"md5", orrenta::md5_hex(content)}});
        }
        remote = {{"version", "1"}, {"files", files}};
        // The local manifest matches the remote one entry for entry, digests included.
        trusted_local = remote;
    }
    ~Installation() {
        // The error_code overload of remove_all keeps the destructor from throwing if the folder
        // cannot be removed.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Installation& installation() {
    // The folder is built once, on the first call, which comes before any timing loop; all three
    // benchmarks share it, and it is removed at program exit.
    static Installation inst;
    return inst;
}

void BM_VerifyWithoutLocalDigests(benchmark::State& state) {
    Installation& inst = installation();
    for (auto _ : state) {
        // nullptr stands for no local manifest, so the plan has nothing to compare against but the
        // files themselves.
        auto plan = orrenta::plan_verification(inst.remote, nullptr, inst.folder, "http://b.test");
        // Every file was written to match its md5, so a non-empty download list means the plan and
        // the files disagree.
        if (!plan.downloads.empty()) state.SkipWithError("files were found outdated");
        benchmark::DoNotOptimize(plan);
    }
    // Reports iterations × 196,608,000 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
    state.counters["files"] = kFiles;
}

void BM_Md5sumSameFiles(benchmark::State& state) {
    Installation& inst = installation();
    const std::string command =
        "find '" + inst.folder.string() + "' -type f -print0 | xargs -0 md5sum > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
    state.counters["files"] = kFiles;
}

void BM_VerifyTrustedLocalManifest(benchmark::State& state) {
    Installation& inst = installation();
    for (auto _ : state) {
        auto plan = orrenta::plan_verification(inst.remote, inst.trusted_local, inst.folder,
                                               "http://b.test");
        benchmark::DoNotOptimize(plan);
    }
    state.counters["files"] = kFiles;
}

// Real time is required because md5sum runs in child processes, whose CPU time the benchmark
// thread would not count.
BENCHMARK(BM_VerifyWithoutLocalDigests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Md5sumSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyTrustedLocalManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
