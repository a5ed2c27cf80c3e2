// One "[LOG] message" line on standard output per call, whole lines only, flushed at once.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace orrenta {

void log(const std::string& message);
void log(const QString& message);
void log(const char* message);
// Several lines that belong together, written at once.
void log(const std::vector<std::string>& messages);

}  // namespace orrenta
