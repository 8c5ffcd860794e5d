#include "recording_system_log.h"

#include <cstdio>

#include "system_log_io.h"

static std::vector<std::string> LINES;

const std::vector<std::string>& RecordedSystemLog() { return LINES; }
void ForgetSystemLog() { LINES.clear(); }

void WriteSystemLog(SystemLogLevel level, const char* line) {
    LINES.push_back(std::string(level == SYSTEM_LOG_ERROR ? "error: " : "warning: ") + line);
}

void DescribeError(unsigned error, char* text, size_t size) {
    snprintf(text, size, "error %u", error);
}
