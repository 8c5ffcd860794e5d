// The system log on Windows: the Application event log, where Event Viewer
// shows it under Windows Logs > Application with the source scanlog.
#include <windows.h>

#include "system_log_io.h"

const int LONGEST_LINE = 1024;

// The source is registered and let go at each line, since a failure is
// rare. Without the source's message file in the registry Event Viewer
// says it has no description for the event, and shows the line after it.
void WriteSystemLog(SystemLogLevel level, const char* line) {
    wchar_t wide[LONGEST_LINE];
    if (MultiByteToWideChar(CP_ACP, 0, line, -1, wide, LONGEST_LINE) == 0) return;
    HANDLE source = RegisterEventSourceW(nullptr, L"scanlog");
    if (source == nullptr) return;
    const wchar_t* strings[] = {wide};
    WORD type = level == SYSTEM_LOG_ERROR ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE;
    ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Without the line end the system's text ends with.
void DescribeError(unsigned error, char* text, size_t size) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, (DWORD)size, nullptr);
    if (length == 0) wsprintfA(text, "error %lu", (unsigned long)error);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) length--;
    if (length > 0) text[length] = '\0';
}
