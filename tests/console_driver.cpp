// The real console driven by steps given as arguments, for console calls
// that the capture loop alone does not show on screen:
//   wait:MS  shows "waiting ", then "input" or "nothing" on that row
//   line     reads a line and shows it as "line [TEXT]"
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console_io.h"

// The milliseconds of a wait step, or -1: a mistyped step must not become
// a wait of 0 ms that the test then takes for the console's answer.
static int WaitMilliseconds(const char* step) {
    if (strncmp(step, "wait:", 5) != 0) return -1;
    char* end;
    long milliseconds = strtol(step + 5, &end, 10);
    if (end == step + 5 || *end != '\0' || milliseconds < 0 || milliseconds > INT_MAX) return -1;
    return (int)milliseconds;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (WaitMilliseconds(argv[i]) < 0 && strcmp(argv[i], "line") != 0) {
            fprintf(stderr, "console_driver: no such step: %s\n", argv[i]);
            return 2;
        }
    }
    StartConsole();
    for (int i = 1; i < argc; i++) {
        int wait_ms = WaitMilliseconds(argv[i]);
        if (wait_ms >= 0) {
            WriteText("waiting ");
            WriteLine(WaitForInput(wait_ms) ? "input" : "nothing");
        } else {
            Text line;
            ClearText(line);
            if (!ReadLine(line)) WriteText("ended ");
            WriteText("line [");
            WriteText(line);
            WriteLine("]");
        }
    }
    EndConsole();
    return 0;
}
