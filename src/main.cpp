// scanlog: records codes, one per line, into a text file per day.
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

int main() {
    StartConsole();
    WriteLine("Zapisuje udaj+Enter do TXT souboru s dnesnim datem");
    WriteLine("");
    ClearText(RETEZEC);
    for (;;) {
        STARY = RETEZEC;
        WriteText("Kod: ");
        while (OwnLinesToLookAt() && !WaitForInput(QUIET_LOOK_MS))
            if (LookAtOwnLines()) WriteText("Kod: ");
        if (!ReadLine(RETEZEC)) break;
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
