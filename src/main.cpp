// scanlog: records codes, one per line, into a text file per day.
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "console_io.h"

// Piped codes of which one or more were refused; 2 is taken by a wrong
// argument.
const int REFUSED_CODES_STATUS = 3;

// Some megabytes of kept lines: static storage, not the stack.
static Capture CAPTURE;

// Through fwrite only: printf would bring the C runtime's locale functions
// into scanlog.exe's imports. A failed write shows in the stream's error
// flag, which the answer's status goes by.
static void Put(FILE* stream, const char* text) { (void)fwrite(text, 1, strlen(text), stream); }

static void WriteUsage(FILE* stream) {
    Put(stream, "usage: scanlog [--help | -h");
    if (*PlatformHelpOption()) {
        Put(stream, " | ");
        Put(stream, PlatformHelpOption());
    }
    Put(stream,
        " | --version]\n"
        "Records each code typed or scanned, ended by Enter, as one line of the\n"
        "file DD-MM-YYYY.txt (today's date) in the current folder. Without an\n"
        "argument it starts recording; Ctrl+C ends it.\n"
        "  --help, -h");
    // The descriptions stand in one column, with room for the platform's own
    // spelling of the question (Windows' "/?") where it has one.
    if (*PlatformHelpOption()) {
        Put(stream, ", ");
        Put(stream, PlatformHelpOption());
    } else {
        Put(stream, "    ");
    }
    Put(stream,
        "   show this text and exit\n"
        "  --version        show the version and exit\n");
}

// An argument is only ever a question about the program: one that is not
// understood must not start a recording that would store the user's next
// words ("q", "exit") as codes.
static int AnswerArguments(int count, char** arguments) {
    const char* first = arguments[1];
    bool help = strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0 ||
                (*PlatformHelpOption() && strcmp(first, PlatformHelpOption()) == 0);
    bool version = strcmp(first, "--version") == 0;
    if (count == 2 && (help || version)) {
        if (help) WriteUsage(stdout);
        else Put(stdout, "scanlog " SCANLOG_VERSION "\n");
        // An answer that went nowhere (a full disk, a closed output) is no
        // answer given.
        if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
        Put(stderr, "scanlog: cannot write to standard output\n");
        return 1;
    }
    bool known = help || version;
    Put(stderr, known ? "scanlog: unexpected argument: " : "scanlog: unknown argument: ");
    Put(stderr, known ? arguments[2] : first);
    Put(stderr, "\n");
    WriteUsage(stderr);
    return 2;
}

int main(int argc, char** argv) {
    if (argc > 1) return AnswerArguments(argc, argv);
    StartConsole();
    StartCapture(CAPTURE);
    while (CaptureEntry(CAPTURE)) {
    }
    EndCapture(CAPTURE);
    // A log of the screen that lost lines, or an input that could not be
    // read, is told first: the screen's lines cannot then tell which codes
    // to send again.
    if (!EndConsole()) return 1;
    return EveryCodeStored(CAPTURE) ? 0 : REFUSED_CODES_STATUS;
}
