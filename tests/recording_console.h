// A console for unit tests: keeps what would be shown, counts alerts, and
// gives the lines and the quiet spells a test scripted.
#ifndef SCANLOG_RECORDING_CONSOLE_H
#define SCANLOG_RECORDING_CONSOLE_H

#include <string>
#include <vector>

// Everything written since the last ForgetScreen, line ends as CR LF.
const std::string& RecordedScreen();
int RecordedAlerts();
void ForgetScreen();

// A line typed, or (quiet_ms > 0) a spell without keys, which moves the
// test clock as the wait passes. `refused`: the line held a character the
// console could not keep.
struct Keys {
    std::string line;
    unsigned quiet_ms;
    bool refused;
};
// What ReadLine and WaitForInput meet, in order; then the end of input.
void FeedKeys(const std::vector<Keys>& keys);
// Whether the console says its input is piped: nobody at the screen.
void SetInputPiped(bool piped);

#endif
