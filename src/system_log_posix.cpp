// The system log on POSIX: syslog(3), which journald and rsyslog both read
// from /dev/log.
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "system_log_io.h"

// Opened at each line, since a failure is rare: the C library connects on
// the first line and keeps the connection.
void WriteSystemLog(SystemLogLevel level, const char* line) {
    openlog("scanlog", LOG_PID, LOG_USER);
    syslog(level == SYSTEM_LOG_ERROR ? LOG_ERR : LOG_WARNING, "%s", line);
}

void DescribeError(unsigned error, char* text, size_t size) {
    snprintf(text, size, "%s", strerror((int)error));
}
