// The system's log, where an administrator looks for what went wrong at a
// station that no one watched: syslog(3) on POSIX (tag scanlog with the
// process id, facility user, so that `journalctl -t scanlog` shows it), the
// Application event log on Windows (source scanlog). The unit tests link a
// recording log in its place (tests/recording_system_log.cpp).
#ifndef SCANLOG_SYSTEM_LOG_IO_H
#define SCANLOG_SYSTEM_LOG_IO_H

#include <cstddef>

enum SystemLogLevel { SYSTEM_LOG_ERROR, SYSTEM_LOG_WARNING };

// One line as it is given; nothing is said when the log cannot be reached.
void WriteSystemLog(SystemLogLevel level, const char* line);
// The system's words for an error of day_file_io.h's FailureCause.
void DescribeError(unsigned error, char* text, size_t size);

#endif
