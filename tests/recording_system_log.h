// A system log for unit tests: keeps each line with its level, and gives
// an error's number as its words, the same on every platform.
#ifndef SCANLOG_RECORDING_SYSTEM_LOG_H
#define SCANLOG_RECORDING_SYSTEM_LOG_H

#include <string>
#include <vector>

// Each line since the last ForgetSystemLog, after "error: " or "warning: ".
const std::vector<std::string>& RecordedSystemLog();
void ForgetSystemLog();

#endif
