// The real console driven by steps given as arguments, for console calls
// that the capture loop alone does not show on screen:
//   wait:MS  shows "waiting ", then "input" or "nothing" on that row
//   line     reads a line and shows it as "line [TEXT]"
#include <stdlib.h>
#include <string.h>

#include "console.h"

int main(int argc, char** argv) {
    StartConsole();
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "wait:", 5) == 0) {
            WriteText("waiting ");
            WriteLine(WaitForInput(atoi(argv[i] + 5)) ? "input" : "nothing");
        } else if (strcmp(argv[i], "line") == 0) {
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
