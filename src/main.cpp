// scanlog: records codes, one per line, into a text file per day.
#include <cstdio>
#include <cstring>

#include "clock_fields.h"
#include "console.h"
#include "day_file.h"
#include "text.h"

static Text RETEZEC;  // the entry just read
static Text STARY;    // the entry of the cycle before
// A line that could not be stored must not refuse its own rescan.
static bool STARY_NOT_STORED;

// A station that falls quiet after its last codes has them looked at again
// while it waits, so that a code another station's resent write went over
// does not wait for the next scan to be written again.
const int QUIET_LOOK_MS = 5000;

static void WriteTimeStamp() {
    BuildTimeStamp(NAZEV);
    WriteText(NAZEV);
    WriteText(" ");
}

// Through fwrite only: printf would bring the C runtime's locale functions
// into scanlog.exe's imports.
static void Put(FILE* stream, const char* text) { fwrite(text, 1, strlen(text), stream); }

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
        "  --help, -h   show this text and exit\n"
        "  --version    show the version and exit\n");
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
    WriteLine("Zapisuje udaj+Enter do TXT souboru s dnesnim datem");
    WriteLine("");
    ClearText(RETEZEC);
    for (;;) {
        STARY = RETEZEC;
        WriteText("Kod: ");
        LineWait got;
        while ((got = ReadLineUnlessQuiet(RETEZEC, OwnLinesToLookAt() ? QUIET_LOOK_MS : -1)) ==
               ROW_LEFT_EMPTY)
            if (LookAtOwnLines()) WriteText("Kod: ");
        if (got == NO_MORE_INPUT) break;
        WriteTimeStamp();
        if (!LineKeptEveryCharacter()) {
            WriteLine("! Neplatny znak. Ignoruje se !");
            Alert();
            // As if never typed: the entry before stays the one compared.
            RETEZEC = STARY;
            continue;
        }
        bool not_stored = false;
        if (SameText(RETEZEC, STARY) && !STARY_NOT_STORED) {
            WriteLine("! Duplicitni udaj. Ignoruje se !");
            Alert();
        } else if (RETEZEC.length > 0) {
            not_stored = !StoreEntry(RETEZEC);
        }
        STARY_NOT_STORED = not_stored;
    }
    // Only piped input ends; the shell's prompt then gets a line of its own.
    WriteLine("");
    // The codes are stored; a log of the screen that lost lines is told.
    return EndConsole() ? 0 : 1;
}
