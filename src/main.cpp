// scanlog: records codes, one per line, into a text file per day.
#include "clock_fields.h"
#include "console.h"
#include "day_file.h"
#include "text.h"

static Text RETEZEC;  // the entry just read
static Text STARY;    // the entry of the cycle before
// A line that could not be stored must not refuse its own rescan.
static bool STARY_NOT_STORED;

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
        if (!ReadLine(RETEZEC)) break;
        WriteTimeStamp();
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
    EndConsole();
    return 0;
}
