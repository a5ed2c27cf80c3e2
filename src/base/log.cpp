#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace orrenta {

namespace {
std::mutex log_mutex;
}

void log(const std::string& message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fputs("[LOG] ", stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void log(const QString& message) { log(message.toStdString()); }

void log(const char* message) { log(std::string(message)); }

}  // namespace orrenta
