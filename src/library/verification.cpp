#include "library/verification.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "library/game_folder_ops.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

std::string first8(std::string_view digest) { return std::string(digest.substr(0, 8)); }

// "" for no digest; the text otherwise, viewed in `record`.
std::string_view digest_of(const Json& record) {
    const auto md5 = record.is_object() ? record.find("md5") : record.end();
    if (md5 == record.end() || md5->is_null()) return {};
    if (!md5->is_string()) {
        throw std::runtime_error("md5 of " + text_of(member_or(record, "path", nullptr)) +
                                 " is not text");
    }
    return md5->get_ref<const std::string&>();
}

const std::string& path_text(const Json& record) {
    const auto path = record.is_object() ? record.find("path") : record.end();
    if (path == record.end() || !path->is_string()) {
        const std::string shown = path == record.end() ? "(none)" : path->dump();
        throw std::runtime_error("file path " + shown + " is not text");
    }
    return path->get_ref<const std::string&>();
}

}  // namespace

FileDecision decide_file(const FileCheck& check, const std::string& place,
                         const std::function<std::string()>& digest) {
    FileDecision decision;
    if (!check.exists) {
        decision.fetch = true;
        decision.reason = "missing";
        return decision;
    }
    if (check.remote_md5.empty()) return decision;
    if (check.has_local_record && !check.recorded_md5.empty()) {
        if (check.recorded_md5 != check.remote_md5) {
            decision.fetch = true;
            decision.reason = "hash mismatch (local: " + first8(check.recorded_md5) +
                              "... != remote: " + first8(check.remote_md5) + "...)";
        }
        return decision;
    }
    std::string computed;
    try {
        computed = digest();
    } catch (const VerificationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        decision.fetch = true;
        if (check.has_local_record) {
            decision.failure_log = "Failed to compute MD5 for " + place + ": " + e.what();
            decision.reason = "hash verification failed";
        } else {
            decision.failure_log = std::string("Failed to compute MD5: ") + e.what();
            decision.reason = "verification failed";
        }
        return decision;
    }
    if (computed != check.remote_md5) {
        decision.fetch = true;
        decision.reason = check.has_local_record ? "computed hash mismatch (" + first8(computed) +
                                                       "... != " + first8(check.remote_md5) + "...)"
                                                 : "no local manifest, hash mismatch";
    }
    return decision;
}

std::string file_md5(const fs::path& path) {
    const std::string name = path.string();
    // Non-blocking and link-free: a FIFO at a file's place must not stall the verification,
    // and a link is no installed file (it is fetched again, which replaces it).
    const UniqueFd fd = open_regular_file(name, Links::refuse);
    return md5_of_file(fd.get(), name);
}

std::string cancellable_file_md5(const fs::path& path, const std::atomic<bool>& cancelled) {
    if (cancelled) throw VerificationCancelled();
    const std::string name = path.string();
    const UniqueFd fd = open_regular_file(name, Links::refuse);
    Md5 md5;
    // A piece takes about a millisecond to digest.
    thread_local std::vector<char> piece(512 * 1024);
    for (;;) {
        if (cancelled) throw VerificationCancelled();
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("read " + name));
        }
        if (n == 0) return md5.hex_digest();
        md5.update(piece.data(), static_cast<size_t>(n));
    }
}

Json read_local_manifest(const fs::path& game_folder) {
    const fs::path file = game_folder / kLocalManifestName;
    std::error_code ec;
    if (!fs::exists(file, ec)) return nullptr;
    Json local;
    try {
        local = read_json_file(file, Links::refuse);
    } catch (const std::exception& e) {
        log(std::string("Failed to read local manifest: ") + e.what());
        return nullptr;
    }
    if (is_absent(local)) return nullptr;
    if (!local.is_object()) throw std::runtime_error("local manifest is not a JSON object");
    return local;
}

namespace {

// One remote record, looked at before any decision is made.
struct Item {
    const std::string* path = nullptr;
    std::string place;  // the game folder joined with the path, as the rule places it
    FileCheck check;
    bool needs_digest = false;
    std::exception_ptr failure;  // the record cannot be used; the plan fails when it is reached
};

// Digests the files that the decisions will need, on two threads, in manifest order and ahead
// of the decisions, which take the results one by one in the same order.
class DigestsAhead {
  public:
    using DigestFn = std::function<std::string(const fs::path&)>;

    DigestsAhead(const std::vector<Item>& items, const DigestFn& digest) : digest_(digest) {
        queued_.resize(items.size(), false);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].needs_digest) {
                jobs_.push_back(i);
                queued_[i] = true;
            }
        }
        if (jobs_.size() < 2) return;  // nothing to overlap: the decision digests it
        results_.resize(items.size());
        for (int t = 0; t < kThreads; ++t) {
            threads_.emplace_back([this, &items] { _work(items); });
        }
    }
    ~DigestsAhead() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    DigestsAhead(const DigestsAhead&) = delete;
    DigestsAhead& operator=(const DigestsAhead&) = delete;

    // Decision thread: the digest of item `i`, or its failure rethrown.
    std::string take(size_t i, const std::string& place) {
        if (threads_.empty() || !queued_[i]) return digest_(fs::path(place));
        Result& result = results_[i];
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return result.done; });
        if (result.failure) std::rethrow_exception(result.failure);
        return std::move(result.digest);
    }

  private:
    static constexpr int kThreads = 2;
    struct Result {
        bool done = false;
        std::string digest;
        std::exception_ptr failure;
    };

    void _work(const std::vector<Item>& items) {
        for (;;) {
            const size_t j = next_.fetch_add(1);
            if (j >= jobs_.size() || stop_) return;
            const size_t i = jobs_[j];
            Result computed;
            try {
                computed.digest = digest_(fs::path(items[i].place));
            } catch (...) {
                computed.failure = std::current_exception();
            }
            computed.done = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_[i] = std::move(computed);
            }
            ready_.notify_all();
        }
    }

    const DigestFn& digest_;
    std::vector<size_t> jobs_;  // items that need a digest, in manifest order
    std::vector<bool> queued_;  // by item
    std::vector<Result> results_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::thread> threads_;
};

// Whether anything is at a place below the game folder, links followed, for many places in
// a row. A folder that holds several of them is read once, as `find` does, instead of being
// asked once per file; what its listing cannot settle (links, unknown kinds, names it does
// not hold) is asked of the place itself.
class PlaceTester {
  public:
    explicit PlaceTester(const fs::path& game_folder)
        : folder_(::open(game_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    // `relative`: the place as the path rule gives it relative to the game folder;
    // `folder_text`: the game folder with a trailing "/".
    bool exists(const std::string& relative, const std::string& folder_text) {
        struct stat st {};
        if (!folder_.valid()) return ::stat((folder_text + relative).c_str(), &st) == 0;
        const PathSplit split = split_leaf(relative);
        Listing& listing = folders_[split.folder];
        // A folder asked for once is not worth reading whole.
        if (++listing.asked == 2) _read(listing, split.folder);
        if (listing.names.count(split.leaf) != 0) return true;
        return ::fstatat(folder_.get(), relative.c_str(), &st, 0) == 0;
    }

  private:
    struct Listing {
        int asked = 0;
        std::unordered_set<std::string> names;  // entries that surely exist
    };

    void _read(Listing& listing, const std::string& folder) {
        const UniqueFd dir(::openat(folder_.get(), folder.empty() ? "." : folder.c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC));
        const auto entries = dir.valid() ? read_folder(dir.get()) : std::nullopt;
        if (!entries) return;
        for (const FolderEntry& entry : *entries) {
            // A link may dangle, an unknown kind may be one: only a stat can tell.
            if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) listing.names.insert(entry.name);
        }
    }

    UniqueFd folder_;
    std::unordered_map<std::string, Listing> folders_;
};

}  // namespace

VerificationPlan plan_verification(const Json& remote, const Json& local,
                                   const fs::path& game_folder, const Json& fallback_base,
                                   const std::function<std::string(const fs::path&)>& digest) {
    const Json& remote_records = manifest_file_records(remote);
    require_settled_manifest(remote, game_folder);

    // Later records win when two share a path text. `listed`: a remote record has the path.
    struct LocalRecord {
        const Json* record = nullptr;
        bool listed = false;
    };
    std::unordered_map<std::string_view, LocalRecord> local_records;
    if (!local.is_null()) {
        const Json& records = manifest_file_records(local);
        local_records.reserve(records.size());
        for (const Json& record : records) local_records[path_text(record)].record = &record;
    }

    log("Comparing " + std::to_string(remote_records.size()) +
        " remote files with local installation");

    // Everything the decisions need but the digests, record by record up to the first record
    // that cannot be used.
    PlaceTester places(game_folder);
    std::string folder_text = (game_folder / "x").native();
    folder_text.pop_back();  // the game folder with one trailing "/"
    std::vector<Item> items;
    items.reserve(remote_records.size());
    for (const Json& record : remote_records) {
        Item& item = items.emplace_back();
        try {
            item.path = &path_text(record);
            const auto relative = manifest_relative_path(*item.path);
            if (!relative) throw std::runtime_error(refused_path_text(*item.path));
            FileCheck& check = item.check;
            check.exists = places.exists(*relative, folder_text);
            check.remote_md5 = digest_of(record);
            const auto local_it = local_records.find(*item.path);
            check.has_local_record = local_it != local_records.end();
            if (check.has_local_record) {
                check.recorded_md5 = digest_of(*local_it->second.record);
                local_it->second.listed = true;
            }
            item.needs_digest = check.exists && !check.remote_md5.empty() &&
                                !(check.has_local_record && !check.recorded_md5.empty());
            // Only a file that is read is ever named by its place.
            if (item.needs_digest) item.place = folder_text + *relative;
        } catch (...) {
            item.failure = std::current_exception();
            break;
        }
    }

    DigestsAhead digests(items, digest);
    VerificationPlan plan;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (item.failure) std::rethrow_exception(item.failure);
        const std::string& path = *item.path;

        const FileDecision decision =
            decide_file(item.check, item.place, [&] { return digests.take(i, item.place); });
        if (!decision.failure_log.empty()) log(decision.failure_log);
        if (!decision.fetch) continue;

        const Json& record = remote_records[i];
        const auto url = file_url(record, remote, fallback_base);
        if (!url) {
            log("ERROR: No URL for " + path);
            ++plan.skipped_without_url;
            plan.skipped_paths.push_back(path);
            continue;
        }
        plan.downloads.push_back(make_download_entry(record, *url));
        log("✓ Will download " + path + " - Reason: " + decision.reason);
    }

    for (const auto& [path, record] : local_records) {
        if (!record.listed) plan.outdated.emplace_back(path);
    }
    std::sort(plan.outdated.begin(), plan.outdated.end());
    return plan;
}

void remove_outdated_files(const std::vector<std::string>& outdated, const Json& remote,
                           const fs::path& game_folder) {
    if (outdated.empty()) return;
    std::set<fs::path> remote_places;
    for (const Json& record : manifest_file_records(remote)) {
        if (auto place = manifest_place(record["path"], game_folder)) {
            remote_places.insert(place->lexically_normal());
        }
    }
    std::error_code ec;
    const fs::path real_folder = fs::canonical(game_folder, ec);
    if (ec) return;  // no game folder, nothing to remove

    for (const std::string& path : outdated) {
        const auto place = manifest_place(path, game_folder);
        if (!place || remote_places.count(place->lexically_normal()) != 0) continue;
        struct stat st {};
        if (::lstat(place->c_str(), &st) != 0) continue;  // nothing there

        // The last component is removed as it is (a link as a link). The folder above it is
        // opened first and checked where it really lies; the removal then goes through that
        // descriptor, so a folder swapped for a link meanwhile cannot lead it outside.
        const UniqueFd parent(
            ::open(place->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto real_parent = parent.valid() ? real_path_of(parent.get()) : std::nullopt;
        if (!real_parent || !lies_within(*real_parent, real_folder)) {
            log("✗ Failed to remove " + path + ": " + place->parent_path().string() +
                " leads outside the game folder");
            continue;
        }
        if (::unlinkat(parent.get(), place->filename().c_str(), 0) != 0) {
            log("✗ Failed to remove " + path + ": " + errno_text("unlink " + place->string()));
            continue;
        }
        log("✓ Removed outdated file: " + path);
    }
}

Json manifest_to_record(const Json& remote, const std::vector<std::string>& skipped_paths) {
    if (skipped_paths.empty()) return remote;
    const std::set<std::string> skipped(skipped_paths.begin(), skipped_paths.end());
    Json recorded = remote;
    const auto files = recorded.is_object() ? recorded.find("files") : recorded.end();
    if (files == recorded.end() || !files->is_array()) return recorded;
    for (Json& record : *files) {
        const Json path = member_or(record, "path", nullptr);
        if (path.is_string() && skipped.count(path.get<std::string>()) != 0) record.erase("md5");
    }
    return recorded;
}

}  // namespace orrenta
