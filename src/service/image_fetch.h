// The image cache on disk: one file per URL and folder, fetched once and never refreshed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "data/json.h"
#include "service/http_client.h"

namespace orrenta {

// MD5 of the URL's UTF-8 bytes in lower-case hex, followed by ".png" (whatever the format).
std::string image_cache_name(const std::string& url);

// The URL as text, or nothing when it is absent or not text.
std::optional<std::string> image_url_of(const Json& url);

// The cache file of `url` in `cache_dir` when it exists; never touches the network.
std::optional<std::filesystem::path> cached_image(const std::string& url,
                                                  const std::filesystem::path& cache_dir);

// Returns the cache file of `url`, fetching it first when missing: the body goes to a fresh
// temporary file beside it (create_temporary_beside, so two launchers on one cache never
// share one) and is renamed into place only once complete; 10 s time-outs. Any failure
// removes the temporary file and gives nothing (no log). Blocking: background threads only.
std::optional<std::filesystem::path> fetch_image(const std::string& url,
                                                 const std::filesystem::path& cache_dir,
                                                 const Headers& headers);

}  // namespace orrenta
