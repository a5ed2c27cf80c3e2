/*
 * Names cache files after the MD5 of their URL and fills the cache. fetch_image returns an
 * existing file found by cached_image. Otherwise it streams the body into a fresh temporary file
 * beside the target, counting the bytes, and renames the finished file into place. Any exception
 * removes the temporary file and yields nothing.
 */
#include "service/image_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "base/fd.h"
#include "service/md5.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

constexpr int kImageTimeoutSeconds = 10;
constexpr size_t kImageChunkSize = 1024;
// No picture the launcher shows needs more; an endless body must not fill the cache.
constexpr size_t kImageBodyLimit = 32 * 1024 * 1024;
constexpr int kImageDeadlineSeconds = 60;

}  // namespace

std::string image_cache_name(const std::string& url) { return md5_hex(url) + ".png"; }

std::optional<std::string> image_url_of(const Json& url) {
    if (is_absent(url) || !url.is_string()) return std::nullopt;
    return url.get<std::string>();
}

std::optional<fs::path> cached_image(const std::string& url, const fs::path& cache_dir) {
    if (url.empty()) return std::nullopt;
    fs::path file = cache_dir / image_cache_name(url);
    std::error_code ec;
    // With an error code, a filesystem error reads as not cached instead of throwing.
    if (fs::exists(file, ec)) return file;
    return std::nullopt;
}

std::optional<fs::path> fetch_image(const std::string& url, const fs::path& cache_dir,
                                    const Headers& headers) {
    if (url.empty()) return std::nullopt;
    if (auto cached = cached_image(url, cache_dir)) return cached;

    const fs::path target = cache_dir / image_cache_name(url);
    // A fresh file of its own: another launcher on the same cache may fetch the same picture.
    std::string part;
    try {
        auto [file, name] = create_temporary_beside(target.string(), NewFileMode::usual);
        part = std::move(name);
        HttpClient client;
        StreamHandlers handlers;
        size_t received = 0;
        // The count is checked before the write, so no more than kImageBodyLimit bytes are ever
        // written to the temporary file.
        handlers.on_chunk = [&, fd = file.get()](const char* data, size_t size) {
            received += size;
            if (received > kImageBodyLimit) {
                throw HttpError(0, body_too_large_text(kImageBodyLimit));
            }
            write_all(fd, data, size, part);
        };
        client.stream_get(url, headers, kImageTimeoutSeconds, handlers, kImageChunkSize,
                          kImageDeadlineSeconds);
        // Closed before the rename, so the target name only ever appears for a complete file. On
        // POSIX the rename replaces any file another launcher put there meanwhile.
        file.close(part);
        fs::rename(part, target);
        return target;
    } catch (const std::exception&) {
        // part stays empty when the temporary file could not be created, and then there is nothing
        // to remove.
        if (!part.empty()) ::unlink(part.c_str());
        return std::nullopt;
    }
}

}  // namespace orrenta
