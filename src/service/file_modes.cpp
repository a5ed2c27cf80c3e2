#include "service/file_modes.h"

#include <sys/stat.h>

#include <stdexcept>

#include "base/log.h"
#include "data/json_io.h"

namespace orrenta {

void chmod_x(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) throw std::runtime_error(errno_text("stat " + name));
    if (::chmod(name.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        throw std::runtime_error(errno_text("chmod " + name));
    }
    log("chmod +x: " + name);
}

}  // namespace orrenta
