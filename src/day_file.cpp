#include "day_file.h"

#include "clock_fields.h"
#include "console.h"
#include "day_file_io.h"

Text NAZEV;

// Another station may hold the file for the moment of one entry; waiting a
// little costs nothing at scanning speed and saves the entry.
const int BUSY_RETRY_MS = 10;
const int BUSY_RETRIES = 25;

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
    for (int retry = 0; retry < BUSY_RETRIES && result == HELD_BY_ANOTHER_WRITER; retry++) {
        SleepMilliseconds(BUSY_RETRY_MS);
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
    return ReadBack(line, count);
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
