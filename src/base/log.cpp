/*
 * Writes log lines to stdout under one mutex, so lines from different threads never mix within a
 * line, and each call flushes once at its end.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace orrenta {

namespace {
std::mutex log_mutex;

void put_line(const std::string& message) {
    std::fputs("[LOG] ", stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
}
}  // namespace

void log(const std::string& message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    put_line(message);
    std::fflush(stdout);
}

// The lock covers the whole batch, so no other call's line falls between these.
void log(const std::vector<std::string>& messages) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const std::string& message : messages) put_line(message);
    std::fflush(stdout);
}

void log(const QString& message) { log(message.toStdString()); }

void log(const char* message) { log(std::string(message)); }

}  // namespace orrenta
