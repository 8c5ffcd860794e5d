#include "capture.h"

#include "clock_fields.h"
#include "console_io.h"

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
// while it waits, also when a code typed was erased again, so that a code
// another station's resent write went over does not wait for the next scan
// to be written again.
// While a write may stand in the file unconfirmed, a signal that ends the
// program ends the input first, so that the write is settled on screen.
static LineWait ReadEntry(Capture& capture) {
    for (;;) {
        HoldEndingSignals(capture.day.unsure.pending);
        LineWait got = ReadLineUnlessQuiet(capture.RETEZEC, NextLookMs(capture.day));
        if (got != ROW_LEFT_EMPTY) return got;
        if (LookAgain(capture.day)) WriteText("Kod: ");
    }
}

bool CaptureEntry(Capture& capture) {
    capture.STARY = capture.RETEZEC;
    WriteText("Kod: ");
    if (ReadEntry(capture) == NO_MORE_INPUT) return false;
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
