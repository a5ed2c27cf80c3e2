// Plain rules of fetching one file of a download: its byte counts, where it starts, when a
// broken transfer is retried, and the user's message for an HTTP failure.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"
#include "service/http_client.h"

namespace orrenta {

// --- byte counts of a fetched file ---
// A download entry with an `md5` relies on its digest. Without one, a positive readable
// `size` is the only word on the file: a body of any other length is not the file (cut short
// by a closed connection, or running on past it).

// The entry's positive `size`, when the whole-number reading accepts it.
std::optional<long long> declared_size(const Json& entry);

// The byte count at which a body is cut off while it arrives: one past `size` for an entry
// without `md5`; for one with `md5`, twice its `size` plus 64 MiB (a stale size is no fault,
// an endless body is); nothing when no positive size is known.
std::optional<long long> body_byte_limit(const Json& entry);

// "size mismatch for {path}: expected {n} bytes, received {m}" when `received` breaks the
// entry's rule: while the body arrives (`complete` false) only past body_byte_limit; once it
// is complete, any count other than `size` for an entry without `md5`. Nothing otherwise.
std::optional<std::string> byte_count_failure(const Json& entry, long long received, bool complete);

// --- where each file of a run starts ---

// What a run finds on disk for one download entry.
struct FileOnDisk {
    bool has_md5 = false;               // the entry names a digest
    std::optional<long long> size;      // its positive declared size
    std::optional<long long> in_place;  // size of the regular file at its place
    std::optional<long long> part;      // size of its part file (regular, no other link)
};

struct StartPlan {
    // Hash the file at its place first: it stays, without a request, when it matches.
    bool check_in_place = false;
    // Otherwise: fetch afresh, continue the part file with a Range request, or check the
    // part file whole (it already holds every declared byte).
    enum class Part { fresh, resume, check_whole } part = Part::fresh;
};

// Only a digest can vouch for bytes that an earlier run left: without one, everything is
// fetched whole. A file at its place is hashed only when its size can be right.
StartPlan plan_start(const FileOnDisk& disk);

// The pause before retry number `failures` (from 1) of a transfer broken off after its
// answer began: 1, 2 and 4 s; nothing once the retries are spent.
std::optional<int> retry_pause_s(int failures);

// The pause before another try while the network seems down, `waited` into the wait: a
// quarter of the time waited so far, 1 to 60 s. Soon after a short drop, about once a minute
// in a long one, and a try comes at most a quarter of the outage (or a minute) after the
// network is back; a pause that doubled at each try came up to the whole outage late.
int network_pause_s(std::chrono::seconds waited);

// Whether a broken attempt that added `gained` bytes to a file of `size` bytes (when known)
// got meaningfully further: at least 1 MiB, or a tenth of the file. Only then do its retries
// start again; a host that sends a few bytes and resets is not retried for ever.
bool retry_made_progress(long long gained, std::optional<long long> size);

// Whether a failed attempt means that the host takes no more connections now: a 503 or 429
// answer, or, while other transfers to it are open, a new connection refused, reset or held
// before any answer (`broken_off` false). Small mirrors and per-client limits answer so.
bool turned_away(long status, bool broken_off, bool others_open);

// The pause before a turned-away file is tried again: the host's Retry-After within 1 to 60 s,
// else `fallback_s`.
int turned_away_pause_s(std::optional<long> retry_after_s, int fallback_s);

// Attempts of one file in one run that broke or were turned away without getting
// meaningfully further, after which it fails; what arrived stays in its part file for the next
// run. Attempts that did get further are bounded by the file's size.
constexpr int kMaxBrokenAttempts = 64;

// --- big files in segments ---
// A file with a digest and a declared size of at least kSegmentedFileBytes, from a server that
// answers ranges, is fetched in segments over several connections at once. Each segment is one
// transfer of the run's connection budget. More segments than connections: a connection that
// ends its segment early takes the next one rather than sit idle. On a near link (loopback, a
// LAN) one connection already carries a file at the link's speed and segments only cost the
// work of more transfers and a second read of the file for its digest (measured on loopback
// against nginx: 600 MiB in 1.5 s in segments, 1.3 s on one connection).
constexpr long long kSegmentedFileBytes = 16LL * 1024 * 1024;
constexpr long long kSegmentBytes = 8LL * 1024 * 1024;
// A file's first answer (its connection made too) within this comes from a near server:
// loopback answers in 2-3 ms, a LAN in a few, the wide-area link of bench/run in 60.
constexpr double kNearAnswerMs = 10.0;

// A file in segments starts with kFirstSegments of them running and takes twice as many
// connections each time a window of kSegmentWindow finds every running one slower than
// kSlowSegmentBytesPerS: a connection held to its own rate (a CDN's cap, loss on a long path)
// gains from more of them, while on a link that the machine itself cannot keep up with, more
// connections only hold more bytes in socket buffers, lost when the launcher is killed
// (measured on 30 ms, a 600 MiB file killed at half: 16 connections lost 25-52 MiB, 4 lost
// 4-16 MiB and carried it no slower).
constexpr size_t kFirstSegments = 4;
constexpr double kSlowSegmentBytesPerS = 16.0 * 1024 * 1024;
constexpr std::chrono::milliseconds kSegmentWindow{400};

// The segments a file may have running after a window in which `running` of them, its
// `allowed` in full or fewer, carried `bytes_per_s` each. Only a window of the whole
// allowance says whether more would help.
size_t segments_allowed(size_t allowed, size_t running, double bytes_per_s,
                        double slow_bytes_per_s = kSlowSegmentBytesPerS);

struct SegmentRule {
    long long threshold = kSegmentedFileBytes;
    long long segment_bytes = kSegmentBytes;
    double near_answer_ms = kNearAnswerMs;   // 0: no server counts as near
    size_t first_segments = kFirstSegments;  // 0: as many at once as there is room for
    double slow_bytes_per_s = kSlowSegmentBytesPerS;
};

// The segment size of a file of `size` bytes: the rule's, made larger for a file that would
// otherwise have more than 4096 segments (what keeps the record of its progress small).
long long segment_size(const SegmentRule& rule, long long size);

// The progress of each segment (bytes on disk from its start) that a record left by an
// earlier run holds: {"size": n, "segment": s, "got": [...]}. Nothing when it is not a record
// of a file of `size` bytes in segments of `segment` bytes, each count within its segment.
std::optional<std::vector<long long>> segment_progress(const Json& record, long long size,
                                                       long long segment);

// The bound on a decoded body for an entry without a declared size: 64 MiB plus 50 times
// the bytes on the wire (a declared size bounds the others). Nothing for an entry with size.
std::optional<ExpansionLimit> decoded_body_limit(const Json& entry);

// The user's message for an HTTP failure status while fetching a game file.
QString http_failure_message(long status);

}  // namespace orrenta
