#include "day_file.h"

#include <string.h>

#include "clock_fields.h"
#include "console.h"
#include "day_file_io.h"

Text NAZEV;

// Another station may hold the file for the moment of one entry; waiting a
// quarter of a second costs nothing at scanning speed and saves the entry.
// The file is tried often: on a shared folder a waiting station gets it
// only in a gap between the other stations' entries, and with four stations
// 3 ms apart a try every 10 ms missed the gaps for the whole wait on 1.3 %
// of the codes, a try every 2 ms on 0.04 %. The quarter second is the time
// slept between tries, measured, since a short sleep lasts a whole clock
// tick (about 16 ms) on Windows; the tries themselves are not counted, so
// a slow share does not cut the wait down to a few tries. The count still
// ends the wait where the clock stands still, as under a fixed fake clock.
const int BUSY_WAIT_MS = 250;
const int BUSY_RETRY_MS = 2;
const int BUSY_RETRIES = BUSY_WAIT_MS / BUSY_RETRY_MS;

void BuildFileName() {
    ReadDate();
    TwoDigitField(DD);
    ClearText(NAZEV);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, "-");
    TwoDigitField(MM);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, "-");
    DecimalField(RR);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, ".txt");
}

static OpenResult OpenWithRetry(bool* created) {
    OpenResult result = OpenDayFile(NAZEV, created);
    unsigned slept = 0;
    for (int retry = 0; result == HELD_BY_ANOTHER_WRITER && retry < BUSY_RETRIES; retry++) {
        if (slept >= (unsigned)BUSY_WAIT_MS) break;
        unsigned before = MillisecondsNow();
        SleepMilliseconds(BUSY_RETRY_MS);
        slept += MillisecondsNow() - before;
        result = OpenDayFile(NAZEV, created);
    }
    return result;
}

// One write for the whole line, preceded by a line end when the file does
// not end with one, so every entry starts on a line of its own.
static bool AppendEntry(const Text& entry, bool created) {
    long long size;
    int last_byte;
    if (!ReadFileEnd(&size, &last_byte)) return false;
    char line[2 + TEXT_CAPACITY + 2];
    int count = 0;
    if (size > 0 && last_byte != '\n') {
        line[count++] = '\r';
        line[count++] = '\n';
    }
    for (int i = 0; i < entry.length; i++) line[count++] = entry.bytes[i];
    line[count++] = '\r';
    line[count++] = '\n';
    if (!WriteDayFile(line, count)) {
        CutBack(size);
        return false;
    }
    // An empty file may have been made by an entry that failed before its
    // folder was flushed; flushing the folder again costs little.
    if (!FlushToDisk(created || size == 0)) {
        CutBack(size);
        return false;
    }
    // Bytes that differ were written by a station the lock did not keep
    // out; what stands there is theirs and is not cut back.
    char found[sizeof line];
    return ReadBack(found, count) && memcmp(found, line, (size_t)count) == 0;
}

static void ReportFailure(const char* what) {
    WriteText("Soubor ");
    WriteText(NAZEV);
    WriteLine(what);
    Alert();
}

bool StoreEntry(const Text& entry) {
    BuildFileName();
    bool created = false;
    if (OpenWithRetry(&created) != OPENED) {
        ReportFailure(" nalze zalozit!");
        return false;
    }
    bool stored = AppendEntry(entry, created);
    // Closed before the screen line, so another station never waits on us.
    CloseDayFile();
    if (!stored) {
        ReportFailure(" nelze zapsat!");
        return false;
    }
    WriteText("zapsano ");
    WriteText(entry);
    WriteText(" do ");
    WriteLine(NAZEV);
    return true;
}
