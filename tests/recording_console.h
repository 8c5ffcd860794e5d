// A console for unit tests: keeps what would be shown and counts alerts.
#ifndef SCANLOG_RECORDING_CONSOLE_H
#define SCANLOG_RECORDING_CONSOLE_H

#include <string>

// Everything written since the last ForgetScreen, line ends as CR LF.
const std::string& RecordedScreen();
int RecordedAlerts();
void ForgetScreen();
// What NextPipedByte gives next, then the end of input.
void FeedPipedInput(const std::string& bytes);

#endif
