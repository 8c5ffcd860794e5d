#include "capture.h"

#include "clock_fields.h"
#include "console.h"

void StartCapture(Capture& capture) {
    WriteLine("Zapisuje udaj+Enter do TXT souboru s dnesnim datem");
    WriteLine("");
    ClearText(capture.RETEZEC);
}

static void WriteTimeStamp() {
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    WriteText(" ");
}

// A station that falls quiet after its last codes has them looked at again
// while it waits, so that a code another station's resent write went over
// does not wait for the next scan to be written again.
static void LookWhileQuiet(DayFile& day) {
    for (int wait = NextLookMs(day); wait >= 0 && !WaitForInput(wait); wait = NextLookMs(day))
        if (LookAgain(day)) WriteText("Kod: ");
}

bool CaptureEntry(Capture& capture) {
    capture.STARY = capture.RETEZEC;
    WriteText("Kod: ");
    LookWhileQuiet(capture.day);
    if (!ReadLine(capture.RETEZEC)) return false;
    WriteTimeStamp();
    if (!LineKeptEveryCharacter()) {
        WriteLine("! Neplatny znak. Ignoruje se !");
        Alert();
        // As if never typed: the entry before stays the one compared.
        capture.RETEZEC = capture.STARY;
        return true;
    }
    bool not_stored = false;
    if (SameText(capture.RETEZEC, capture.STARY) && !capture.stary_not_stored) {
        WriteLine("! Duplicitni udaj. Ignoruje se !");
        Alert();
    } else if (capture.RETEZEC.length > 0) {
        not_stored = !StoreEntry(capture.day, capture.RETEZEC);
    }
    capture.stary_not_stored = not_stored;
    return true;
}

void EndCapture(Capture& capture) {
    // Only piped input ends; the shell's prompt then gets a line of its own.
    WriteLine("");
    EndDayFile(capture.day);
}
