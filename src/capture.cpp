#include "capture.h"

#include <stdio.h>

#include "clock_fields.h"
#include "console_io.h"
#include "system_log_io.h"

void StartCapture(Capture& capture) {
    WriteLine("Zapisuje udaj+Enter do TXT souboru s dnesnim datem");
    WriteLine("");
    ClearText(capture.RETEZEC);
    capture.day.unwatched = !InputIsKeyboard();
}

static void WriteTimeStamp() {
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    WriteText(" ");
}

// A code refused on the screen and found stored later is sent again by
// nobody.
static void CountStoredLate(Capture& capture, const DayFileReport& report) {
    if (report.stored_late) capture.refused--;
}

// A station that falls quiet after its last codes has them looked at again
// while it waits, also when a code typed was erased again, so that a code
// another station's resent write went over does not wait for the next scan
// to be written again.
// While the station looks after lines, a signal that ends the program ends
// the input first, so that its last look and the settling of a write that
// may stand unconfirmed come before it goes.
static LineWait ReadEntry(Capture& capture) {
    for (;;) {
        HoldEndingSignals(NextLookMs(capture.day) != NO_LOOK_DUE);
        LineWait got = ReadLineUnlessQuiet(capture.RETEZEC, NextLookMs(capture.day));
        if (got != ROW_LEFT_EMPTY) return got;
        DayFileReport looked = LookAgain(capture.day);
        CountStoredLate(capture, looked);
        if (ShowLookReport(capture.day, looked)) WriteText("Kod: ");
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
        capture.refused++;
        // As if never typed: the entry before stays the one compared.
        capture.RETEZEC = capture.STARY;
        return true;
    }
    bool not_stored = false;
    if (SameText(capture.RETEZEC, capture.STARY) && !capture.stary_not_stored) {
        WriteLine("! Duplicitni udaj. Ignoruje se !");
        Alert();
    } else if (capture.RETEZEC.length > 0) {
        bool rescan = capture.stary_not_stored && SameText(capture.RETEZEC, capture.STARY);
        DayFileReport report = StoreEntry(capture.day, capture.RETEZEC);
        ShowEntryReport(capture.day, report);
        not_stored = report.outcome != ENTRY_STORED;
        // The code refused just before is stored after all.
        capture.refused += (not_stored ? 1 : 0) - (!not_stored && rescan ? 1 : 0);
        CountStoredLate(capture, report);
    }
    capture.stary_not_stored = not_stored;
    return true;
}

static void LogReport(const DayFileReport& report);
static void ShowLookLines(const DayFile& day, const DayFileReport& report);

void EndCapture(Capture& capture) {
    // The shell's prompt then gets a line of its own.
    WriteLine("");
    // A line written over since the last look would stay so, with nobody
    // left to write it again.
    DayFileReport looked = LookAgain(capture.day);
    CountStoredLate(capture, looked);
    LogReport(looked);
    ShowLookLines(capture.day, looked);
    DayFileReport ended = EndDayFile(capture.day);
    CountStoredLate(capture, ended);
    ShowEndReport(ended);
}

static void ShowWhereItWent(const char* what, const Text& entry, const Text& name) {
    WriteText(what);
    WriteText(entry);
    WriteText(" do ");
    WriteLine(name);
}

// A line of its own for an entry other than the one just read, with the
// time it is said.
static void ShowStampedLine(const char* what, const Text& entry, const Text& name) {
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    ShowWhereItWent(what, entry, name);
}

// A torn line reads as a code of its own; only the file can be named, and
// the system log has the place.
static void ShowStoredLate(const DayFileReport& report) {
    if (report.stored_late)
        ShowStampedLine(" zapsano ", report.stored_late_entry, report.stored_late_file);
    if (!report.torn_left) return;
    WriteTimeStamp();
    WriteText("! Zlomek zapisu mohl zustat v ");
    WriteText(report.torn_file);
    WriteLine(" jako radek !");
    Alert();
}

static void ShowWrittenAgain(const DayFile& day, const DayFileReport& report) {
    for (int i = 0; i < report.written_again; i++) {
        Text entry;
        WrittenAgainEntry(day, i, entry);
        ShowStampedLine(" znovu zapsano ", entry, report.file);
    }
}

// The administrator's line of a failure: what failed in which file, and
// the system's words for why. A write that read back otherwise than it
// went has no call that failed.
static void LogFailure(const DayFileReport& report, const char* after) {
    char file[TEXT_CAPACITY + 1];
    CopyAsCString(report.file, file);
    char error[256] = "the file did not read back as written";
    if (report.cause.call != nullptr) DescribeError(report.cause.error, error, sizeof error);
    const char* call = report.cause.call != nullptr ? report.cause.call : "write";
    char line[TEXT_CAPACITY + 512];
    snprintf(line, sizeof line, "%s %s: %s%s", call, file, error, after);
    WriteSystemLog(SYSTEM_LOG_ERROR, line);
}

// The lines a late write went over are not this station's, so none can be
// named or written again here: the log gives an administrator the place.
// Offsets as long: a day file stays far below 2 GiB, and Windows XP's C
// runtime knows no %lld.
static void LogWentOver(const DayFileReport& report) {
    if (!report.went_over) return;
    char file[TEXT_CAPACITY + 1];
    CopyAsCString(report.file, file);
    char line[TEXT_CAPACITY + 256];
    snprintf(line, sizeof line,
             "late write %s at byte %ld (%d bytes, %u ms): %ld bytes of other stations follow "
             "it; it may have gone over their lines",
             file, (long)report.went_over_offset, report.went_over_count,
             report.went_over_check.took_ms, (long)report.went_over_check.bytes_after);
    WriteSystemLog(SYSTEM_LOG_WARNING, line);
}

static void LogTornLeft(const DayFileReport& report) {
    char file[TEXT_CAPACITY + 1];
    CopyAsCString(report.torn_file, file);
    char line[TEXT_CAPACITY + 160];
    snprintf(line, sizeof line,
             "settle %s: a part of a failed write stands as a line at byte %ld, other "
             "stations' lines after it",
             file, (long)report.torn_offset);
    WriteSystemLog(SYSTEM_LOG_ERROR, line);
}

static void LogReport(const DayFileReport& report) {
    LogWentOver(report);
    if (report.torn_left) LogTornLeft(report);
    if (report.outcome == FILE_NOT_OPENED || report.outcome == ENTRY_NOT_WRITTEN)
        LogFailure(report, "");
    if (report.outcome == ENTRY_UNSURE)
        LogFailure(report, "; the write may stand, and is looked for at the next entry");
    if (report.written_again == 0) return;
    char file[TEXT_CAPACITY + 1];
    CopyAsCString(report.file, file);
    char line[TEXT_CAPACITY + 128];
    snprintf(line, sizeof line,
             "write again %s: another station wrote over or cut off %d of its lines", file,
             report.written_again);
    WriteSystemLog(SYSTEM_LOG_WARNING, line);
}

// The entry, or the lines written again, are stored; what the write went
// over is for the other stations to write again, and for the operator to
// hear of.
static void ShowWentOver(const DayFileReport& report) {
    if (!report.went_over) return;
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    WriteText(" ! Pozdni zapis do ");
    WriteText(report.file);
    WriteLine(" mohl prepsat cizi radky !");
    Alert();
}

void ShowEntryReport(const DayFile& day, const DayFileReport& report) {
    LogReport(report);
    if (report.outcome == ENTRY_STORED) {
        ShowWhereItWent("zapsano ", report.entry, report.file);
    } else {
        WriteText("Soubor ");
        WriteText(report.file);
        WriteLine(report.outcome == FILE_NOT_OPENED ? " nalze zalozit!" : " nelze zapsat!");
        Alert();
    }
    ShowWrittenAgain(day, report);
    ShowWentOver(report);
    ShowStoredLate(report);
}

bool ShowLookReport(const DayFile& day, const DayFileReport& report) {
    LogReport(report);
    if (report.written_again == 0 && !report.stored_late && !report.went_over && !report.torn_left)
        return false;
    // The prompt's row is left as it stands.
    WriteLine("");
    ShowLookLines(day, report);
    return true;
}

static void ShowLookLines(const DayFile& day, const DayFileReport& report) {
    ShowWrittenAgain(day, report);
    ShowWentOver(report);
    ShowStoredLate(report);
}

void ShowEndReport(const DayFileReport& report) {
    if (report.torn_left) LogTornLeft(report);
    if (report.outcome == ENTRY_UNSURE) LogFailure(report, "; the entry is left unsure");
    ShowStoredLate(report);
    if (report.outcome == ENTRY_UNSURE)
        ShowStampedLine(" nejiste zapsano ", report.entry, report.file);
}

bool EveryCodeStored(const Capture& capture) { return capture.refused <= 0; }
