// libFuzzer target for the day file's write path: StoreEntry and
// LookAtOwnLines with the real POSIX file code, in a folder of their own,
// while the harness plays everything else that happens to a shared day
// file: other stations appending, another station's resent write landing
// over the last lines (the network fault the own lines are kept for),
// hand edits, a folder in the file's place, midnight, a write, flush or
// read that fails once, and a server that goes away mid-write, after
// which neither a flush nor a cut succeeds.
//
// The harness keeps its own account of every file, of the lines the
// station looks after and of a write it could not take back, and checks
// after each step:
// 1. the program never changes or removes a byte that was in the file but
//    zeros after its last line end (what a power cut leaves of an entry
//    never confirmed): it only appends, a failed entry leaves the file as
//    it was, and one that could not be cut back leaves exactly its own
//    bytes;
// 2. every line the program confirmed ("zapsano X do" or "znovu zapsano X
//    do") whose bytes and preceding line end the harness left alone is
//    still a whole line "X\r\n" where it went; and at the next entry or
//    look, each of the station's newest kept lines (256) that no longer is
//    a whole line where it went is written again, unless the file was
//    edited by hand (shorter than the kept lines, or another file);
// 3. what the program appends is exactly the line end the file lacked
//    and the lines the screen confirms, in the screen's order: no code it
//    did not confirm, no refused one; an entry left by a write that could
//    not be cut back is said stored once it is found standing, and a
//    rescan of it writes no second line;
// 4. no kept line that still stands is written again, so a code is never
//    in the file more often than the program wrote it;
// 5. every line the program writes starts on a line of its own;
// 6. nothing crashes and the sanitizers stay quiet.
//
// Input: a sequence of steps; a step's first byte picks the step in its
// low three bits, bit 3 aims a harness step at the file of the kept lines
// instead of today's (they differ after midnight), and the high four bits
// are the step's parameter; some steps take further bytes. Time stands
// still within an input, so kept lines leave only by the count, the span
// and the hand edits, never by their minute.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clock_fields.h"
#include "day_file.h"
#include "recording_console.h"

// The folder libFuzzer was started in, where its corpus and findings go.
static int STARTED_IN = -1;

static void RemoveFolder();

static void Fail(const char* what, const std::string& detail) {
    RemoveFolder();
    fprintf(stderr, "\nday file: %s\n%s\n", what, detail.c_str());
    abort();
}

static std::string Shown(const std::string& bytes) {
    std::string shown;
    for (char c : bytes) {
        unsigned char byte = (unsigned char)c;
        char hex[8];
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += (char)byte;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        }
    }
    return shown;
}

// --- the clock, played by the harness -------------------------------------

// Days from the first of January; the second of the day for the stamps.
static int DAY;
static int SECOND;

void ReadTime() {
    RR = (uint16_t)(SECOND / 3600 % 24);
    MM = (uint16_t)(SECOND / 60 % 60);
    DD = (uint16_t)(SECOND % 60);
    DT = 0;
}

void ReadDate() {
    RR = 2026;
    MM = (uint16_t)(1 + DAY / 28 % 12);
    DD = (uint16_t)(1 + DAY % 28);
    DT = (uint16_t)(DAY % 7);
}

static std::string DayName(int day) {
    char name[32];
    snprintf(name, sizeof name, "%02d-%02d-2026.txt", 1 + day % 28, 1 + day / 28 % 12);
    return name;
}

static std::string Stamp() {
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", SECOND / 3600 % 24, SECOND / 60 % 60,
             SECOND % 60);
    return stamp;
}

// --- failures of the file system, one per armed step ----------------------

// The day file code's pwrite, fsync, pread and ftruncate go through these
// (the build links with --wrap); the harness's own file work uses plain
// write, read and truncate.
enum Call { PWRITE, FSYNC, PREAD, GONE_AT_FSYNC, NO_CALL };
static Call FAILING = NO_CALL;
static int FAILING_NTH;  // the how-manyth such call of the step fails
static int TAKEN;        // bytes the armed write takes
static bool SHORT_ONLY;  // ... and then no error follows
static bool FAILED;      // the armed failure happened
static bool NEXT_WRITE_FAILS;
// The file's server went away: no flush and no cut succeeds any more.
static bool GONE;
// The step wrote: a server gone after that leaves an unsure write, before
// it (the flush of a cut) only a failed entry.
static bool WROTE;

extern "C" ssize_t __real_pwrite(int fd, const void* bytes, size_t count, off_t offset);
extern "C" int __real_fsync(int fd);
extern "C" ssize_t __real_pread(int fd, void* bytes, size_t count, off_t offset);
extern "C" int __real_ftruncate(int fd, off_t size);

static bool Turn(Call call) {
    if (FAILING != call || --FAILING_NTH > 0) return false;
    FAILING = NO_CALL;
    return true;
}

// A full disk: the write takes some bytes, and the write after fails. Or
// only a short count, which is no failure.
static ssize_t ArmedWrite(int fd, const void* bytes, size_t count, off_t offset) {
    if (TAKEN == 0 || (size_t)TAKEN >= count) {
        if (SHORT_ONLY) return __real_pwrite(fd, bytes, count, offset);
        FAILED = true;
        errno = ENOSPC;
        return -1;
    }
    FAILED = !SHORT_ONLY;
    NEXT_WRITE_FAILS = !SHORT_ONLY;
    return __real_pwrite(fd, bytes, (size_t)TAKEN, offset);
}

extern "C" ssize_t __wrap_pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    if (NEXT_WRITE_FAILS) {
        errno = ENOSPC;
        return -1;
    }
    WROTE = true;
    if (Turn(PWRITE)) return ArmedWrite(fd, bytes, count, offset);
    return __real_pwrite(fd, bytes, count, offset);
}

extern "C" int __wrap_fsync(int fd) {
    if (Turn(GONE_AT_FSYNC)) GONE = true;
    if (!GONE && !Turn(FSYNC)) return __real_fsync(fd);
    FAILED = true;
    errno = EIO;
    return -1;
}

extern "C" ssize_t __wrap_pread(int fd, void* bytes, size_t count, off_t offset) {
    if (!Turn(PREAD)) return __real_pread(fd, bytes, count, offset);
    FAILED = true;
    errno = EIO;
    return -1;
}

extern "C" int __wrap_ftruncate(int fd, off_t size) {
    if (!GONE) return __real_ftruncate(fd, size);
    errno = EIO;
    return -1;
}

// --- the folder -------------------------------------------------------------

static std::string FOLDER;

static bool Exists(const std::string& name) {
    struct stat status;
    return stat(name.c_str(), &status) == 0;
}

static bool IsFolder(const std::string& name) {
    struct stat status;
    return stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What the harness knows of a folder in a file's place.
const char* const A_FOLDER = "(a folder)";

static std::string Contents(const std::string& name) {
    if (IsFolder(name)) return A_FOLDER;
    std::string bytes;
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) Fail("cannot read a file of the folder", name);
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, (size_t)got);
    close(fd);
    return bytes;
}

static std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    DIR* folder = opendir(".");
    while (struct dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") files[name] = Contents(name);
    }
    closedir(folder);
    return files;
}

static void EmptyFolder() {
    for (const auto& file : Snapshot()) remove(file.first.c_str());
}

// At the end, and before a failure is reported: the failing input goes
// into the starting folder, and nothing is left in memory.
static void RemoveFolder() {
    std::string folder = FOLDER;
    FOLDER.clear();
    if (!folder.empty() && chdir(folder.c_str()) == 0) EmptyFolder();
    if (fchdir(STARTED_IN) != 0) perror("back to the starting folder");
    if (!folder.empty()) rmdir(folder.c_str());
}

static void WriteAt(const std::string& name, long long offset, const std::string& bytes,
                    int flags) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | flags, 0666);
    if (fd < 0 || (!(flags & O_APPEND) && lseek(fd, (off_t)offset, SEEK_SET) < 0) ||
        write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        Fail("the harness cannot write a file", name);
    close(fd);
}

static std::string Identity(const std::string& name) {
    struct stat status;
    if (stat(name.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// --- the account ------------------------------------------------------------

struct Line {
    std::string file;
    long long offset;
    std::string code;
};

static long long End(const Line& line) { return line.offset + (long long)line.code.size() + 2; }

// Where the program once wrote its line and the harness has not touched
// its bytes or the line end before it since.
static std::vector<Line> WRITTEN;
// The lines the station looks after: its newest, oldest first, all in
// KEPT_FILE as KEPT_IDENTITY was when they went there.
static std::vector<Line> KEPT;
static std::string KEPT_FILE;
static std::string KEPT_IDENTITY;
static std::map<std::string, std::string> FILES;
static int MOVED;

// What the harness knows of a file: nothing when it is not there.
static const std::string& Bytes(const std::string& file) {
    static const std::string none;
    auto found = FILES.find(file);
    return found == FILES.end() ? none : found->second;
}

const size_t KEPT_LINES = 256;
const long long KEPT_SPAN = 65536;

// A line stands where it went when its bytes and its line end are there
// and it still starts a line: a line end torn before it joins it to the
// bytes before, and a reader of the file sees no such code.
static bool Whole(const std::string& bytes, const Line& line) {
    size_t at = (size_t)line.offset;
    size_t length = line.code.size();
    return (long long)bytes.size() >= End(line) && bytes.compare(at, length, line.code) == 0 &&
           bytes[at + length] == '\r' && bytes[at + length + 1] == '\n' &&
           (line.offset == 0 || bytes[(size_t)line.offset - 1] == '\n');
}

// The harness wrote [from, to) of `file`.
static void Touched(const std::string& file, long long from, long long to) {
    std::vector<Line> kept;
    for (const Line& line : WRITTEN)
        if (line.file != file || to <= line.offset - 1 || from >= End(line)) kept.push_back(line);
    WRITTEN = kept;
}

// The second check, after every step.
static void CheckWrittenLinesStand() {
    for (const Line& line : WRITTEN)
        if (!Whole(Bytes(line.file), line))
            Fail("(2) a confirmed line the harness left alone is not a whole line where it went",
                 line.file + " at " + std::to_string(line.offset) + ": " + Shown(line.code));
}

// The file the harness steps aim at.
static std::string Target(bool kept_file) {
    return kept_file && !KEPT.empty() ? KEPT_FILE : DayName(DAY);
}

// --- the harness's steps ----------------------------------------------------

static const char* const CODES[] = {
    "859", "85", "A1", "A2", "01\x1d" "21", "x x", "0123456789012",
    "7777777777777777777777777777777777777777777777777777777777777777777777777777777777777777"
    "7777777777777777777777777777777777777777777777777777777777777777777777777777777777777777"
    "777777777777777777777777"};

static const uint8_t* DATA;
static size_t SIZE;
static size_t AT;

static unsigned NextByte() { return AT < SIZE ? DATA[AT++] : 0; }

static std::string CodeLines(int count, const char* line_end) {
    std::string lines;
    for (int i = 0; i < count; i++) lines += std::string(CODES[NextByte() % 8]) + line_end;
    return lines;
}

// Other stations' entries: whole lines, their last one at times unended
// (cut short by another program), at times with LF alone.
static void OthersAppend(const std::string& file, unsigned parameter) {
    if (IsFolder(file)) return;
    std::string lines = CodeLines(1 + (int)(parameter & 3), parameter & 8 ? "\n" : "\r\n");
    if (parameter & 4) lines.resize(lines.size() - 1);
    WriteAt(file, 0, lines, O_APPEND);
}

// Another station's write sent again at an end it found earlier: over the
// last bytes of the file, and past them when it is longer. Lines, or any
// bytes, as a torn resending leaves them.
static void ResentWrite(const std::string& file, unsigned parameter) {
    if (!Exists(file) || IsFolder(file)) return;
    long long size = (long long)Bytes(file).size();
    unsigned back = NextByte();
    back |= NextByte() << 8;
    long long offset = size - (long long)(back % (unsigned)(size + 1));
    std::string bytes;
    if (parameter & 1) {
        for (unsigned i = 0; i <= parameter >> 1; i++) bytes += (char)NextByte();
    } else {
        bytes = CodeLines(1 + (int)(parameter >> 1) % 4, "\r\n");
    }
    WriteAt(file, offset, bytes, 0);
    Touched(file, offset, offset + (long long)bytes.size());
}

// Edits by hand: cut shorter in place; moved away with another file put in
// its place; deleted; emptied and written anew in place; moved away with a
// folder put in its place, which no station can open.
static void HandEdit(const std::string& file, unsigned parameter) {
    long long size = (long long)Bytes(file).size();
    unsigned edit = parameter % 5;
    parameter = parameter / 5 << 2;
    // Only taking it away undoes a folder.
    if (IsFolder(file) && edit != 2) return;
    switch (edit) {
    case 0: {
        long long cut = size - 1 - (long long)NextByte();
        if (cut < 0) cut = 0;
        if (Exists(file) && truncate(file.c_str(), (off_t)cut) != 0)
            Fail("the harness cannot cut a file", file);
        Touched(file, cut, size + 1);
        break;
    }
    case 1: {
        std::string moved = "moved-" + std::to_string(++MOVED) + ".txt";
        if (Exists(file)) rename(file.c_str(), moved.c_str());
        for (Line& line : WRITTEN)
            if (line.file == file) line.file = moved;
        WriteAt(file, 0, CodeLines(1 + (int)(parameter >> 2), "\r\n"), O_EXCL);
        break;
    }
    case 2:
        remove(file.c_str());
        Touched(file, -1, size + 1);
        break;
    case 4:
        if (Exists(file)) rename(file.c_str(), ("moved-" + std::to_string(++MOVED) + ".txt").c_str());
        Touched(file, -1, size + 1);
        if (mkdir(file.c_str(), 0777) != 0) Fail("the harness cannot make a folder", file);
        break;
    default:
        WriteAt(file, 0, CodeLines((int)(parameter >> 2), "\r\n"), O_TRUNC);
        Touched(file, -1, size + 1);
        break;
    }
}

// An entry or look whose write failed when the file could be neither
// flushed nor cut back: its bytes stay, and the station looks for them at
// its next entry or look.
struct Unsure {
    bool active;
    std::string file;
    std::string identity;
    long long offset;
    std::string bytes;  // the line end, the lines written again, the entry
    long long first_line;
    std::vector<Line> lost;
    bool has_entry;
    std::string entry;
};
static Unsure UNSURE;

// One failure at a time: a failure while the last one is not settled
// would need the station's every guess to be modelled.
static void ArmFailure(unsigned parameter) {
    unsigned more = NextByte();
    if (UNSURE.active) return;
    FAILING = (Call)(parameter % 4);
    FAILING_NTH = 1 + (int)(more & 3);
    TAKEN = (int)(more >> 2 & 31);
    SHORT_ONLY = more & 0x80;
}

// --- the program's steps, and what they must do -----------------------------

// The line end an entry needs before it: none at the start of the file or
// after LF, the LF after a CR, else both.
static std::string LineEndWanted(const std::string& bytes) {
    if (bytes.empty() || bytes.back() == '\n') return "";
    return bytes.back() == '\r' ? "\n" : "\r\n";
}

// Kept lines the program must let go before it looks at them: the file
// was edited by hand, moved, replaced or is not the day's it was; and the
// oldest beyond the span that one read covers.
static void LetGoOfKeptLines(const std::string& file) {
    if (KEPT.empty()) return;
    if (file != KEPT_FILE || Identity(file) != KEPT_IDENTITY ||
        (long long)Bytes(file).size() < End(KEPT.back()))
        KEPT.clear();
    while (!KEPT.empty() && End(KEPT.back()) - KEPT.front().offset > KEPT_SPAN)
        KEPT.erase(KEPT.begin());
}

static std::vector<Line> NotStanding(const std::string& file) {
    std::vector<Line> lost;
    for (const Line& line : KEPT)
        if (!Whole(Bytes(file), line)) lost.push_back(line);
    return lost;
}

// The screen's lines, with the codes they confirm: the entry, those
// written again after it, and an earlier entry found stored after all.
struct Screen {
    bool stored;
    std::string entry;
    std::vector<std::string> again;
    bool failed;
    bool late;
    std::string late_entry;
};

static Screen ReadScreen(const std::string& file, bool look) {
    Screen screen = {false, "", {}, false, false, ""};
    const std::string& text = RecordedScreen();
    std::string tail = " do " + file;
    std::string again = Stamp() + " znovu zapsano ";
    std::string late = Stamp() + " zapsano ";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) Fail("the screen ends inside a line", Shown(text));
        std::string line = text.substr(at, end - at);
        bool first = at == 0;
        at = end + 2;
        bool confirms = line.size() >= tail.size() &&
                        line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        if (first && !look && line == "Soubor " + file + " nelze zapsat!") {
            screen.failed = true;
        } else if (first && look && line.empty()) {
            // The look leaves the prompt's row with a line end first.
        } else if (first && !look && confirms && line.compare(0, 8, "zapsano ") == 0) {
            screen.stored = true;
            screen.entry = line.substr(8, line.size() - 8 - tail.size());
        } else if (!first && !screen.late && confirms &&
                   line.compare(0, again.size(), again) == 0 && !screen.failed) {
            screen.again.push_back(
                line.substr(again.size(), line.size() - again.size() - tail.size()));
        } else if (!first && !screen.late && confirms && line.compare(0, late.size(), late) == 0) {
            screen.late = true;
            screen.late_entry = line.substr(late.size(), line.size() - late.size() - tail.size());
        } else {
            Fail("a screen line of no known form", Shown(text));
        }
    }
    return screen;
}

static std::vector<std::string> Codes(const std::vector<Line>& lines) {
    std::vector<std::string> codes;
    for (const Line& line : lines) codes.push_back(line.code);
    return codes;
}

// The longest write of the program: a line end, its kept lines and the entry.
const size_t LONGEST_WRITE = 2 + (KEPT_LINES + 1) * (TEXT_CAPACITY + 2);

// What the program kept of `old` before it appended: all of it, or all but
// the zeros after the last line end that a power cut leaves of an entry it
// never confirmed, when they are shorter than its longest write (and, the
// checks after it tell, not in the place of its kept lines).
static std::string KeptOf(const std::string& old, const std::string& now) {
    if (now.size() >= old.size() && now.compare(0, old.size(), old) == 0) return old;
    size_t kept = old.size();
    while (kept > 0 && old[kept - 1] == '\0') kept--;
    bool dropped = kept < old.size() && (kept == 0 ? old.size() <= LONGEST_WRITE
                                                   : old.size() - kept < LONGEST_WRITE &&
                                                         old[kept - 1] == '\n');
    return dropped ? old.substr(0, kept) : old;
}

// Every other file stays as it was; the day file only grows, by the lines
// `written` names: those the screen confirms, or those of an unsure write.
// Returns what it held before them.
static std::string CheckWhatWasWritten(const std::string& file, const Screen& written,
                                       const std::vector<Line>& lost) {
    std::map<std::string, std::string> now = Snapshot();
    std::map<std::string, std::string> all = now;
    all.insert(FILES.begin(), FILES.end());
    for (const auto& other : all)
        if (other.first != file &&
            (!now.count(other.first) || !FILES.count(other.first) ||
             now[other.first] != FILES[other.first]))
            Fail("(1) the program changed, made or removed a file it was not writing",
                 other.first);
    std::string bytes = now.count(file) ? now[file] : "";
    std::string old = KeptOf(Bytes(file), bytes);
    if (bytes.size() < old.size() || bytes.compare(0, old.size(), old) != 0)
        Fail("(1) the program changed or removed bytes that were in the file",
             Shown(old) + "\n  became\n" + Shown(bytes));
    std::string confirmed;
    for (const std::string& code : written.again) confirmed += code + "\r\n";
    if (written.stored) confirmed += written.entry + "\r\n";
    std::string added = bytes.substr(old.size());
    std::string line_end = confirmed.empty() ? "" : LineEndWanted(old);
    if (added != line_end + confirmed)
        Fail(added.compare(0, line_end.size(), line_end) != 0
                 ? "(5) a line the program wrote does not start a line of its own"
                 : "(3) the bytes written are not the lines the screen confirms",
             "added " + Shown(added) + "\n  confirmed " + Shown(confirmed));
    if (Codes(lost) != written.again) {
        std::vector<std::string> shown = written.again;
        for (const std::string& code : Codes(lost)) {
            auto found = std::find(shown.begin(), shown.end(), code);
            if (found == shown.end())
                Fail("(2) a kept line that no longer stood was not written again",
                     Shown(code) + " in\n" + Shown(old));
            shown.erase(found);
        }
        if (!shown.empty())
            Fail("(4) a kept line that still stood was written again",
                 Shown(shown[0]) + " in\n" + Shown(old));
        Fail("kept lines were written again out of their order", Shown(old));
    }
    FILES = now;
    return old;
}

// The account after the program wrote the lost lines again and the entry
// from `offset` on: they are its newest kept lines now.
static void KeepWritten(const std::string& file, long long offset, const std::vector<Line>& lost,
                        const Screen& written) {
    std::vector<Line> kept;
    for (const Line& line : KEPT) {
        bool moved = false;
        for (const Line& gone : lost) moved = moved || gone.offset == line.offset;
        if (!moved) kept.push_back(line);
    }
    KEPT = kept;
    std::vector<std::string> codes = Codes(lost);
    if (written.stored) codes.push_back(written.entry);
    for (const std::string& code : codes) {
        Line line = {file, offset, code};
        // A late entry may have lost its line end before it meanwhile; it
        // is written again at once.
        if (Whole(Bytes(file), line)) WRITTEN.push_back(line);
        KEPT.push_back(line);
        offset = End(line);
    }
    while (KEPT.size() > KEPT_LINES) KEPT.erase(KEPT.begin());
    KEPT_FILE = file;
    KEPT_IDENTITY = Identity(file);
}

// A failed write that could not be cut back left its bytes at the end.
static void RememberUnsure(const std::string& file, const std::vector<Line>& lost,
                           bool has_entry, const std::string& entry) {
    Screen written = {has_entry, entry, Codes(lost), false, false, ""};
    std::string before = CheckWhatWasWritten(file, written, lost);
    std::string bytes = Bytes(file).substr(before.size());
    long long first_line = (long long)(before.size() + LineEndWanted(before).size());
    UNSURE = {true, file, Identity(file), (long long)before.size(), bytes, first_line, lost,
              has_entry, entry};
}

// What the station finds of its unsure write once it has the file again:
// standing where it went, its lines written again and its entry are its
// own, the entry stored late; else it is forgotten. True when the entry
// counts as stored late.
static bool SettleUnsure(const std::string& file) {
    if (!UNSURE.active) return false;
    UNSURE.active = false;
    const std::string& bytes = Bytes(file);
    size_t at = (size_t)UNSURE.offset;
    bool here = file == UNSURE.file && Identity(file) == UNSURE.identity &&
                bytes.size() >= at + UNSURE.bytes.size() &&
                bytes.compare(at, UNSURE.bytes.size(), UNSURE.bytes) == 0;
    if (!here) return false;
    Screen written = {UNSURE.has_entry, UNSURE.entry, Codes(UNSURE.lost), false, false, ""};
    KeepWritten(file, UNSURE.first_line, UNSURE.lost, written);
    return UNSURE.has_entry;
}

static void Disarm() {
    FAILING = NO_CALL;
    FAILED = false;
    NEXT_WRITE_FAILS = false;
    GONE = false;
    WROTE = false;
}

static Text AsText(const std::string& bytes) {
    Text text;
    ClearText(text);
    AppendBytes(text, bytes.data(), bytes.size());
    return text;
}

// A folder in the file's place: the entry is refused and nothing changes,
// the kept lines included.
static void StoreRefused(const std::string& file, const std::string& code) {
    ForgetScreen();
    if (StoreEntry(AsText(code)) || RecordedScreen() != "Soubor " + file + " nalze zalozit!\r\n" ||
        RecordedAlerts() != 1)
        Fail("an entry into a folder is not refused", Shown(RecordedScreen()));
    Disarm();
    CheckWhatWasWritten(file, Screen{false, "", {}, false, false, ""}, {});
}

static void CheckLate(const Screen& screen, bool late) {
    if (screen.late != late || (late && screen.late_entry != UNSURE.entry))
        Fail(late ? "an entry found stored after all is not said so"
                  : "an entry is said stored late that was not",
             Shown(RecordedScreen()));
}

static void Store(const std::string& code) {
    std::string file = DayName(DAY);
    if (IsFolder(file)) return StoreRefused(file, code);
    bool late = SettleUnsure(file);
    // Scanned again, the entry found stored is confirmed, not written twice.
    bool rescan = late && code == UNSURE.entry;
    LetGoOfKeptLines(file);
    std::vector<Line> lost = NotStanding(file);
    ForgetScreen();
    bool stored = StoreEntry(AsText(code));
    bool failed = FAILED;
    bool unsure = GONE && WROTE;
    Disarm();
    Screen screen = ReadScreen(file, false);
    if (stored == failed || screen.stored == failed || screen.failed != failed ||
        RecordedAlerts() != (failed ? 1 : 0))
        Fail(failed ? "a failed entry is not reported as one" : "an entry is not confirmed",
             Shown(RecordedScreen()));
    if (stored && screen.entry != code)
        Fail("(3) the entry confirmed is not the one stored", Shown(screen.entry));
    CheckLate(screen, late && !rescan);
    if (unsure) return RememberUnsure(file, lost, true, code);
    Screen written = screen;
    written.stored = stored && !rescan;
    std::string before = CheckWhatWasWritten(file, written, failed ? std::vector<Line>() : lost);
    if (stored)
        KeepWritten(file, (long long)(before.size() + LineEndWanted(before).size()), lost, written);
}

static void Look() {
    bool nothing = !UNSURE.active && KEPT.empty();
    std::string file = UNSURE.active ? UNSURE.file : nothing ? DayName(DAY) : KEPT_FILE;
    // Moved away: nothing of the station's is left there to look at.
    if (!nothing && !Exists(file)) {
        KEPT.clear();
        UNSURE.active = false;
        nothing = true;
    }
    // A folder in its place cannot be opened; the lines wait.
    bool late = false;
    std::vector<Line> lost;
    if (!nothing && !IsFolder(file)) {
        late = SettleUnsure(file);
        LetGoOfKeptLines(file);
        lost = NotStanding(file);
    }
    ForgetScreen();
    bool wrote = LookAtOwnLines();
    bool failed = FAILED;
    bool unsure = GONE && WROTE;
    Disarm();
    Screen screen = ReadScreen(file, true);
    if (wrote != ((!lost.empty() && !failed) || late) || RecordedAlerts() != 0 ||
        RecordedScreen().empty() == wrote)
        Fail(wrote ? "a look wrote what it should not have" : "a look did not say what it wrote",
             Shown(RecordedScreen()));
    CheckLate(screen, late);
    if (unsure) return RememberUnsure(file, lost, false, "");
    std::string before = CheckWhatWasWritten(file, screen, wrote ? lost : std::vector<Line>());
    if (wrote)
        KeepWritten(file, (long long)(before.size() + LineEndWanted(before).size()), lost, screen);
}

// --- one input --------------------------------------------------------------

// DAY_FILE_FUZZ_TRACE=1 shows each step, the screen and the files, for
// reading a failing input.
static bool TRACE;

static void Trace(unsigned byte) {
    if (!TRACE) return;
    fprintf(stderr, "step %02x, screen: %s\n", byte, Shown(RecordedScreen()).c_str());
    for (const auto& file : FILES)
        fprintf(stderr, "  %s: %s\n", file.first.c_str(), Shown(file.second).c_str());
}

static void Step(unsigned byte) {
    unsigned kind = byte & 7;
    unsigned parameter = byte >> 4;
    std::string file = Target(byte & 8);
    SECOND++;
    switch (kind) {
    case 0:
    case 1: Store(CODES[byte >> 3 & 7]); break;
    case 2: OthersAppend(file, parameter); break;
    case 3: ResentWrite(file, parameter); break;
    case 4: Look(); break;
    case 5: HandEdit(file, parameter); break;
    case 6: DAY++; break;
    default: ArmFailure(parameter); Trace(byte); return;
    }
    // A harness step changed the folder; the program's were checked.
    if (kind >= 2) FILES = Snapshot();
    Trace(byte);
    CheckWrittenLinesStand();
    bool looks = !KEPT.empty() || UNSURE.active;
    if (OwnLinesToLookAt() != looks)
        Fail(looks ? "the station let go of lines it still looks after"
                   : "the station looks after lines it has let go",
             std::to_string(KEPT.size()) + " kept");
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/scanlog-fuzz-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    // A folder in memory when there is one: every entry is flushed.
    STARTED_IN = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (STARTED_IN < 0 || mkdtemp(path.data()) == nullptr)
        Fail("cannot make a working folder", pattern);
    FOLDER = path.data();
    TRACE = getenv("DAY_FILE_FUZZ_TRACE") != nullptr;
    atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever the last input left: its files go, and the station finds
    // its kept lines' file gone at its next look. Only the input's steps
    // run in the working folder.
    if (chdir(FOLDER.c_str()) != 0) Fail("cannot enter the working folder", FOLDER);
    EmptyFolder();
    LookAtOwnLines();
    Disarm();
    if (OwnLinesToLookAt()) Fail("the station still looks after an earlier input's lines", "");
    DAY = 0;
    SECOND = 36000;
    MOVED = 0;
    WRITTEN.clear();
    KEPT.clear();
    KEPT_FILE.clear();
    UNSURE.active = false;
    FILES.clear();
    DATA = data;
    SIZE = size;
    AT = 0;
    while (AT < SIZE) Step(NextByte());
    if (fchdir(STARTED_IN) != 0) Fail("cannot go back to the starting folder", "");
    return 0;
}
