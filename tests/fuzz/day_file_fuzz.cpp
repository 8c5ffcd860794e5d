// libFuzzer target for the day file: StoreEntry, LookAgain and EndDayFile
// with the real POSIX file code, in a folder of their own, while the
// harness plays everything else that happens to a shared day file: other
// stations appending, another station's resent write landing over the last
// lines (the network fault the own lines are kept for), another station
// cutting the file back to where its own write began, hand edits, a folder
// in the file's place, the clock and midnight, a write, flush or read that
// fails once or claims what it did not do, and a server that goes away
// mid-write, after which neither a flush nor a cut succeeds.
//
// The harness keeps its own account of every file, of the lines the
// station looks after (when each was confirmed, and when all were last
// read) and of a write it could not take back, and checks after each step:
// 1. the program never changes or removes a byte that was in the file but
//    zeros after its last line end (what a power cut leaves of an entry
//    never confirmed) and what is left of its own unsure write: it only
//    appends, and a failed entry leaves the file as it was, or exactly its
//    own bytes when they could not be cut back;
// 2. every line the program confirmed ("zapsano X do" or "znovu zapsano X
//    do") whose bytes and preceding line end the harness left alone is
//    still a whole line "X\r\n" where it went; and each kept line that no
//    longer is one is written again at the first entry or look that reads
//    it: the newest 256 (within 64 KiB) at every entry, all of them at a
//    look or once ALL_LINES_LOOK_MS have passed, and those past the end of
//    a file a station cut back, unless the file was edited (another file,
//    or a shorter one whose end is not a line end or before whose end a
//    kept line no longer stands); lines cut off past more than one write
//    are written in writes of their own first, in their order, each shown,
//    even when a later one fails; after a hand edit, where the bytes may
//    show kept lines moved as a line taken out leaves them, the next entry
//    or look is judged by its effect on the lines the station followed;
// 3. what the program appends is exactly the line end the file lacked
//    and the lines the screen confirms, in the screen's order: no code it
//    did not confirm, no refused one; an entry left by a write that could
//    not be taken back is settled in its own file only, whichever day's
//    file the next entry goes to: said stored with that file's name once
//    it is found standing there, or at the end of input said unsure when
//    its file cannot be looked at, and a rescan of it into the same file
//    writes no second line;
// 4. no kept line that still stands is written again, so a code is never
//    in the file more often than the program wrote it;
// 5. every line the program writes starts on a line of its own;
// 6. nothing crashes and the sanitizers stay quiet;
// 7. no failure line for a code that is stored: a failed entry that could
//    be taken back leaves no byte of it, NUL or a torn fragment, and one
//    whose bytes stay is said stored once it is found;
// 8. the lines the station looks after, as its own functions tell them
//    (their file, their entries and places, the newest one's confirmation,
//    when a wide look is due), are those of the account; the rest of its
//    keeping shows by its effect in checks 2 to 4. A station asks for a
//    quiet look exactly while it looks after lines or an unsure write:
//    the first 5 s after its newest line, then at ever longer gaps as
//    that line ages, up to 40 s.
//
// Input: a sequence of steps; a step's first byte picks the step in its
// low three bits, bit 3 aims a harness step at the file of the kept lines
// instead of today's (they differ after midnight), and the high four bits
// are the step's parameter; some steps take further bytes. The clock moves
// a millisecond a step, by a pause step, and by a look, which comes after
// the wait the station asks for. An input is too short to reach the bounds
// of 131072 kept lines or 4 MiB; the unit tests hold those.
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

#include "capture.h"
#include "clock_fields.h"
#include "day_file.h"
#include "recording_console.h"
#include "recording_system_log.h"
#include "test_text.h"

// The folder libFuzzer was started in, where its corpus and findings go.
static int STARTED_IN = -1;

static void RemoveFolder();
static std::string DescribedStation();
static std::string Shown(const std::string& bytes);
static bool TRACE;
static bool ConfirmedSince(unsigned confirmed_at, unsigned started);

static void Fail(const char* what, const std::string& detail) {
    RemoveFolder();
    fprintf(stderr, "\nday file: %s\n%s\n", what, detail.c_str());
    if (TRACE)
        fprintf(stderr, "station: %s\nscreen: %s\n", DescribedStation().c_str(),
                Shown(RecordedScreen()).c_str());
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

// Days from the first of January; the milliseconds since the input began,
// which give the time of day of the stamps; and the count the program
// times its waits with, which starts short of its wrap.
static int DAY;
static unsigned ELAPSED_MS;
static unsigned NOW_MS;
const unsigned FIRST_MS = 0xFFFFFFFFu - 200000;

static void Advance(unsigned milliseconds) {
    ELAPSED_MS += milliseconds;
    NOW_MS += milliseconds;
}

static int Second() { return (int)(36000 + ELAPSED_MS / 1000); }

void ReadTime() {
    RR = (uint16_t)(Second() / 3600 % 24);
    MM = (uint16_t)(Second() / 60 % 60);
    DD = (uint16_t)(Second() % 60);
    DT = 0;
}

void ReadDate() {
    RR = 2026;
    MM = (uint16_t)(1 + DAY / 28 % 12);
    DD = (uint16_t)(1 + DAY % 28);
    DT = (uint16_t)(DAY % 7);
}

unsigned MillisecondsNow() { return NOW_MS; }
// No other station holds the lock here, so nothing waits; a wait would
// pass at once.
void SleepMilliseconds(int milliseconds) { Advance((unsigned)milliseconds); }
// The recording console's quiet spells, which this target does not use.
void AdvanceTestClock(unsigned milliseconds) { Advance(milliseconds); }

static std::string DayName(int day) {
    char name[32];
    snprintf(name, sizeof name, "%02d-%02d-2026.txt", 1 + day % 28, 1 + day / 28 % 12);
    return name;
}

static std::string Stamp() {
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", Second() / 3600 % 24, Second() / 60 % 60,
             Second() % 60);
    return stamp;
}

// --- failures of the file system, one per armed step ----------------------

// The day file code's pwrite, fsync, pread and ftruncate go through these
// (the build links with --wrap); the harness's own file work uses plain
// write, read and truncate.
enum Call { PWRITE, FSYNC, PREAD, GONE_AT_FSYNC, PWRITE_LIES, PREAD_SHORT, NO_CALL };
static Call FAILING = NO_CALL;
static int FAILING_NTH;  // the how-manyth such call of the step fails
static int TAKEN;        // bytes the armed write takes
static bool SHORT_ONLY;  // ... and then no error follows; or a lie claims all
static bool FAILED;      // the armed failure happened
// ... in a read of the quiet look without the lock, which then takes it.
static bool FAILED_UNLOCKED;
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

// A share that fails while it answers: the write stores some bytes and
// claims all of them, or claims more than it stored, so that the rest goes
// past a hole of zeros.
static ssize_t LyingWrite(int fd, const void* bytes, size_t count, off_t offset) {
    size_t stored = (size_t)TAKEN;
    if (stored >= count) return __real_pwrite(fd, bytes, count, offset);
    if (stored > 0 && __real_pwrite(fd, bytes, stored, offset) != (ssize_t)stored)
        Fail("the harness cannot write a part", "");
    FAILED = true;
    return (ssize_t)(SHORT_ONLY ? count : stored + (count - stored + 1) / 2);
}

extern "C" ssize_t __wrap_pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    if (NEXT_WRITE_FAILS) {
        errno = ENOSPC;
        return -1;
    }
    WROTE = true;
    if (Turn(PWRITE)) return ArmedWrite(fd, bytes, count, offset);
    if (Turn(PWRITE_LIES)) return LyingWrite(fd, bytes, count, offset);
    return __real_pwrite(fd, bytes, count, offset);
}

extern "C" int __wrap_fsync(int fd) {
    if (Turn(GONE_AT_FSYNC)) GONE = true;
    if (!GONE && !Turn(FSYNC)) return __real_fsync(fd);
    FAILED = true;
    errno = EIO;
    return -1;
}

// A read that fails, or that finds the file ending where it does not.
extern "C" ssize_t __wrap_pread(int fd, void* bytes, size_t count, off_t offset) {
    bool fails = Turn(PREAD);
    bool short_read = Turn(PREAD_SHORT);
    if (!fails && !short_read) return __real_pread(fd, bytes, count, offset);
    FAILED = true;
    FAILED_UNLOCKED = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
    if (short_read) return 0;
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
    unsigned confirmed_at;
    // A place holds one line: where the station followed another kept line
    // onto this one's bytes, it reads them as that line's, so this one was
    // written over, however whole it stands.
    bool written_over = false;
};

static long long End(const Line& line) { return line.offset + (long long)line.code.size() + 2; }
// A line is read with the line end before it.
static long long SpanStart(const Line& line) { return line.offset > 0 ? line.offset - 1 : 0; }

// Where the program once wrote its line and the harness has not touched
// its bytes or the line end before it since.
static std::vector<Line> CONFIRMED;

// The lines the station looks after, oldest first, all in `file` as
// `identity` was when they went there, and when all of them were last
// read. The file and the time stay when the lines go, as the station's do.
struct Kept {
    std::vector<Line> lines;
    std::string file;
    std::string identity;
    unsigned all_looked_at;
    // Other times it may have been: after a failure whose look may or may
    // not have ended, where the station's functions do not tell them
    // apart, until an entry's effect does.
    std::vector<unsigned> other_looks;
};
static Kept KEPT;
static std::map<std::string, std::string> FILES;
static int MOVED;

// A line the harness took out in place, before kept lines that it moved
// `removed` bytes earlier: the station follows them or writes them again,
// as what it finds shows, so its next entry or look in `file` is judged by
// what it does, and the account is then the station's.
struct EditInPlace {
    std::string file;
    long long from;
    long long removed;
};
static EditInPlace EDITED;
// A file of kept lines emptied, written anew or cut by hand since the
// station's last entry or look in it: what is there now may show lines of
// the station moved, as a line taken out leaves them, by chance.
static std::string BY_HAND;
// Where the kept lines ended before the account took the places the
// station followed them to.
static long long END_BEFORE_FOLLOWED;

// The rules' figures, written out here so that a changed one in the
// program shows.
const size_t NEWEST_LINES = 256;
const long long NEWEST_SPAN = 65536;
const unsigned ALL_LOOK_MS = 5000;
const unsigned KEPT_MS = 30 * 60 * 1000;
const size_t AGAIN_AT_ONCE = 256;
const unsigned FIRST_GAP_MS = 5000;
const unsigned LONGEST_GAP_MS = 40000;
// The longest write of the program: a line end, the lines written again
// and the entry.
const long long LONGEST_WRITE = 2 + (AGAIN_AT_ONCE + 1) * (TEXT_CAPACITY + 2);

// What the harness knows of a file: nothing when it is not there.
static const std::string& Bytes(const std::string& file) {
    static const std::string none;
    auto found = FILES.find(file);
    return found == FILES.end() ? none : found->second;
}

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
    for (const Line& line : CONFIRMED)
        if (line.file != file || to <= line.offset - 1 || from >= End(line)) kept.push_back(line);
    CONFIRMED = kept;
}

// The second check, after every step.
static void CheckWrittenLinesStand() {
    for (const Line& line : CONFIRMED)
        if (!Whole(Bytes(line.file), line))
            Fail("(2) a confirmed line the harness left alone is not a whole line where it went",
                 line.file + " at " + std::to_string(line.offset) + ": " + Shown(line.code));
}

// The file the harness steps aim at.
static std::string Target(bool kept_file) {
    return kept_file && !KEPT.lines.empty() ? KEPT.file : DayName(DAY);
}

static std::vector<std::string> Codes(const std::vector<Line>& lines) {
    std::vector<std::string> codes;
    for (const Line& line : lines) codes.push_back(line.code);
    return codes;
}

// --- the harness's steps ----------------------------------------------------

static const char* const CODES[] = {
    "859",
    "85",
    "A1",
    "A2",
    "01\x1d"
    "21",
    "x x",
    "0123456789012",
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

// Another station takes back the write it sent at an end it found earlier,
// over what others stored meanwhile: the file ends again where that write
// began, at the start of a line. `far`: a start picked by two bytes, as far
// back as more lines than one write takes.
static void CutBack(const std::string& file, bool far) {
    if (!Exists(file) || IsFolder(file)) return;
    const std::string& bytes = Bytes(file);
    std::vector<long long> starts;
    for (long long at = (long long)bytes.size() - 1; at >= 0; at--)
        if (at == 0 || bytes[(size_t)at - 1] == '\n') starts.push_back(at);
    if (starts.empty()) return;
    unsigned pick = NextByte();
    if (far) pick |= NextByte() << 8;
    long long cut = starts[pick % starts.size()];
    if (truncate(file.c_str(), (off_t)cut) != 0) Fail("the harness cannot cut a file", file);
    Touched(file, cut, (long long)bytes.size() + 1);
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
    std::vector<Line> again;
    bool cut_off;
    bool has_entry;
    std::string entry;
};
static Unsure UNSURE;
// The latest settle found a part of it standing as a line that cannot be
// taken back without the bytes after it, which the screen must tell.
static bool TORN;

static void Disarm();

// Edits by hand: cut shorter in place; moved away with another file put in
// its place; deleted; emptied and written anew in place; moved away with a
// folder put in its place, which no station can open; a line taken out,
// saved in place as some editors do.
static void HandEdit(const std::string& file, unsigned parameter) {
    const std::string bytes = Bytes(file);
    long long size = (long long)bytes.size();
    unsigned edit = parameter % 6;
    int count = (int)(parameter / 6);
    // Only taking it away undoes a folder.
    if (IsFolder(file) && edit != 2) return;
    switch (edit) {
    case 0: {
        long long cut = size - 1 - (long long)NextByte();
        if (cut < 0) cut = 0;
        if (Exists(file) && truncate(file.c_str(), (off_t)cut) != 0)
            Fail("the harness cannot cut a file", file);
        Touched(file, cut, size + 1);
        if (file == KEPT.file) BY_HAND = file;
        break;
    }
    case 1: {
        std::string moved = "moved-" + std::to_string(++MOVED) + ".txt";
        if (Exists(file)) rename(file.c_str(), moved.c_str());
        for (Line& line : CONFIRMED)
            if (line.file == file) line.file = moved;
        WriteAt(file, 0, CodeLines(1 + count, "\r\n"), O_EXCL);
        break;
    }
    case 2:
        remove(file.c_str());
        Touched(file, -1, size + 1);
        break;
    case 4:
        if (Exists(file))
            rename(file.c_str(), ("moved-" + std::to_string(++MOVED) + ".txt").c_str());
        Touched(file, -1, size + 1);
        if (mkdir(file.c_str(), 0777) != 0) Fail("the harness cannot make a folder", file);
        break;
    case 5: {
        if (!Exists(file) || size == 0) break;
        long long from = (long long)NextByte() * size / 256;
        while (from > 0 && bytes[(size_t)from - 1] != '\n') from--;
        size_t to = bytes.find('\n', (size_t)from);
        to = to == std::string::npos ? bytes.size() : to + 1;
        // Under an unsure write, only lines after the station's own.
        long long own_end = KEPT.lines.empty() || KEPT.file != file ? 0 : End(KEPT.lines.back());
        bool moves_kept = from < own_end;
        if (moves_kept && (UNSURE.active || !EDITED.file.empty())) break;
        WriteAt(file, 0, bytes.substr(0, (size_t)from) + bytes.substr(to), O_TRUNC);
        Touched(file, from, size + 1);
        // A failure armed before waits for no judgement by effect.
        if (moves_kept) Disarm();
        if (moves_kept) EDITED = EditInPlace{file, from, (long long)to - from};
        break;
    }
    default:
        WriteAt(file, 0, CodeLines(count, "\r\n"), O_TRUNC);
        Touched(file, -1, size + 1);
        if (file == KEPT.file) BY_HAND = file;
        break;
    }
}

// A pause at the station, up to an hour; no look comes in it.
// Those just under and at the keep stand where five minutes' stood before,
// so that the seeds keep their meaning.
static const unsigned PAUSES_MS[] = {1,     999,   1000,   2500,    4999,   5000,    10000,  20000,
                                     39999, 60000, 106000, 1799999, 300000, 1800000, 3600000};

// One failure at a time: a failure while the last one is not settled
// would need the station's every guess to be modelled.
static void ArmFailure(unsigned parameter) {
    unsigned more = NextByte();
    if (UNSURE.active || !EDITED.file.empty()) return;
    FAILING = (Call)(parameter % 6);
    FAILING_NTH = 1 + (int)(more & 3);
    TAKEN = (int)(more >> 2 & 31);
    SHORT_ONLY = more & 0x80;
}

// --- what the program must do ------------------------------------------------

// The line end an entry needs before it: none at the start of the file or
// after LF, the LF after a CR, else both.
static std::string LineEndWanted(const std::string& bytes) {
    if (bytes.empty() || bytes.back() == '\n') return "";
    return bytes.back() == '\r' ? "\n" : "\r\n";
}

// The station's lines go to another file only with all its kept lines let
// go.
static void Claim(const std::string& file, const std::string& identity) {
    if (file == KEPT.file && identity == KEPT.identity) return;
    KEPT.lines.clear();
    KEPT.file = file;
    KEPT.identity = identity;
    KEPT.all_looked_at = NOW_MS;
    KEPT.other_looks.clear();
}

enum Seen { LOOKED_AT, UNREAD, LET_GO };

// What a look at the kept lines finds: those to write again, oldest first,
// as many as one write takes, and whether they are the newest, cut off
// past a shorter file's end.
struct Found {
    Seen seen;
    std::vector<Line> again;
    bool more;
    bool cut_off;
};

static void WriteAgain(Found& found, const Line& line) {
    if (found.again.size() == AGAIN_AT_ONCE) found.more = true;
    else found.again.push_back(line);
}

// The oldest of the lines one entry reads.
static size_t FirstOfNewest(const std::vector<Line>& lines) {
    long long end = End(lines.back());
    size_t i = lines.size();
    while (i > 0 && lines.size() - i < NEWEST_LINES && end - SpanStart(lines[i - 1]) <= NEWEST_SPAN)
        i--;
    return i;
}

// The look at the kept lines in `file`, which holds `bytes`, and what the
// station keeps after it. `unlocked`: the quiet look's read without the
// lock, which cannot tell a shorter file from a failed read.
static Found LookAtKept(const std::string& file, const std::string& bytes, bool all,
                        bool unlocked) {
    Found found = {LOOKED_AT, {}, false, false};
    std::vector<Line>& lines = KEPT.lines;
    if (lines.empty()) return found;
    if (file != KEPT.file || Identity(file) != KEPT.identity) {
        lines.clear();
        found.seen = LET_GO;
        return found;
    }
    long long size = (long long)bytes.size();
    if (unlocked && End(lines.back()) > size) {
        found.seen = UNREAD;
        return found;
    }
    bool shorter = size < End(lines.back());
    // The station decides before it follows lines a look found moved.
    bool every = all || shorter || size < END_BEFORE_FOLLOWED ||
                 NOW_MS - KEPT.all_looked_at >= ALL_LOOK_MS;
    size_t within = lines.size();
    while (within > 0 && End(lines[within - 1]) > size) within--;
    bool all_stand = true;
    for (size_t i = every ? 0 : FirstOfNewest(lines); i < within; i++) {
        if (Whole(bytes, lines[i]) && !lines[i].written_over) continue;
        all_stand = false;
        WriteAgain(found, lines[i]);
    }
    // Cut back by a station, which takes back whole lines of its own, or
    // edited.
    if (shorter && (!all_stand || (size > 0 && bytes.back() != '\n'))) {
        lines.clear();
        return Found{LET_GO, {}, false, false};
    }
    found.cut_off = within < lines.size();
    for (size_t i = within; i < lines.size(); i++) WriteAgain(found, lines[i]);
    // Those past one write are looked for again at the next entry.
    if (every) KEPT.other_looks.clear();
    if (every && found.more) KEPT.all_looked_at = NOW_MS - ALL_LOOK_MS;
    if (every && !found.more) {
        KEPT.all_looked_at = NOW_MS;
        // None go while lines wait to be written again.
        while (found.again.empty() && !lines.empty() && NOW_MS - lines[0].confirmed_at >= KEPT_MS)
            lines.erase(lines.begin());
    }
    return found;
}

// What the program kept of `bytes` before it appended: all of it, or all
// but the zeros after the last line end that a power cut leaves of an
// entry it never confirmed, when they are shorter than its longest write
// and not in the place of its kept lines.
static std::string WithoutZeroTail(const std::string& bytes) {
    if (bytes.empty() || bytes.back() != '\0') return bytes;
    long long size = (long long)bytes.size();
    long long from = size > LONGEST_WRITE ? size - LONGEST_WRITE : 0;
    long long kept = size;
    while (kept > from && bytes[(size_t)kept - 1] == '\0') kept--;
    bool after_line_end = kept > from ? bytes[(size_t)kept - 1] == '\n' : from == 0;
    long long own_end = KEPT.lines.empty() ? 0 : End(KEPT.lines.back());
    if (!after_line_end || kept < own_end) return bytes;
    return bytes.substr(0, (size_t)kept);
}

// What a write that failed leaves at `offset`, where `ours` went: cut back
// when every byte there is ours or a zero and none goes past ours, else
// as it is, since it holds another's bytes.
static std::string TakenBack(const std::string& bytes, long long offset, const std::string& ours) {
    if ((long long)bytes.size() <= offset || bytes.size() - (size_t)offset > ours.size())
        return bytes;
    for (size_t i = (size_t)offset; i < bytes.size(); i++)
        if (bytes[i] != ours[i - (size_t)offset] && bytes[i] != '\0') return bytes;
    return bytes.substr(0, (size_t)offset);
}

// A part of `ours` at `offset`, not all of it, stands as a line closed by
// another's line end; or all of it, zeros in places, with bytes after it.
static bool TornPart(const std::string& bytes, long long offset, const std::string& ours) {
    if ((long long)bytes.size() <= offset) return false;
    std::string found = bytes.substr((size_t)offset, ours.size() + 1);
    size_t compared = std::min(found.size(), ours.size());
    size_t part = 0;
    while (part < compared && (found[part] == ours[part] || found[part] == '\0')) part++;
    if (part == compared) return found.size() > ours.size();
    return part > 0 && found.compare(part, 2, "\r\n") == 0;
}

// Lines the program wrote that stand whole in `bytes` are confirmed. A
// late entry may have lost its line end before it meanwhile; it is written
// again at once.
static void Confirm(const std::string& bytes, const std::vector<Line>& lines) {
    for (const Line& line : lines)
        if (Whole(bytes, line)) CONFIRMED.push_back(line);
}

// The account after a write that put `again` at the end of `file` from
// `offset` on, confirmed now. Lines cut off keep their places among the
// kept ones, and those the write did not take follow it, where the next
// look finds them cut off again; lines written over go to the end. Returns
// the lines written, where they went; *next is where the next one goes.
static std::vector<Line> MoveAgain(const std::string& file, long long offset,
                                   const std::vector<Line>& again, bool cut_off, long long* next) {
    std::vector<Line>& lines = KEPT.lines;
    std::vector<Line> written;
    *next = offset;
    if (again.empty()) return written;
    size_t first = lines.size();
    for (size_t i = lines.size(); cut_off && i > 0 && lines[i - 1].offset >= again[0].offset; i--)
        if (lines[i - 1].offset == again[0].offset) {
            first = i - 1;
            break;
        }
    if (first < lines.size()) {
        for (size_t i = first; i < lines.size(); i++) {
            lines[i].offset = offset;
            lines[i].confirmed_at = NOW_MS;
            lines[i].written_over = false;
            offset = End(lines[i]);
            if (i - first >= again.size()) continue;
            written.push_back(lines[i]);
            *next = offset;
        }
        return written;
    }
    std::vector<Line> kept;
    for (const Line& line : lines) {
        bool moved = false;
        // Lines the station keeps no more may wait at places below those it
        // followed, so a place alone does not name a line.
        for (const Line& gone : again)
            moved = moved || (gone.offset == line.offset && gone.code == line.code &&
                              gone.confirmed_at == line.confirmed_at);
        if (!moved) kept.push_back(line);
    }
    lines = kept;
    for (const Line& gone : again) {
        Line line = {file, offset, gone.code, NOW_MS};
        lines.push_back(line);
        written.push_back(line);
        offset = End(line);
    }
    *next = offset;
    return written;
}

// The account after the program wrote `found`'s lines anew and then
// `entries` from `offset` on in `file`, which holds `bytes` now: they are
// its newest kept lines, confirmed now.
static void KeepWritten(const std::string& file, const std::string& bytes, long long offset,
                        const Found& found, const std::vector<std::string>& entries) {
    long long next;
    Confirm(bytes, MoveAgain(file, offset, found.again, found.cut_off, &next));
    if (entries.empty()) return;
    Claim(file, Identity(file));
    for (const std::string& code : entries) {
        Line line = {file, next, code, NOW_MS};
        Confirm(bytes, {line});
        KEPT.lines.push_back(line);
        next = End(line);
    }
}

// What the station finds of its unsure write under the next lock of its
// own file, `file`, which holds `bytes`: standing where it went, its lines
// written again and its entry are its own, the entry stored late (true);
// else what is left of it is taken back, and it is forgotten. Under the
// lock of another file it stays pending.
static bool SettleUnsure(const std::string& file, std::string& bytes) {
    if (!UNSURE.active || file != UNSURE.file) return false;
    UNSURE.active = false;
    // Moved away with another file put in its place: nothing of it is here.
    if (Identity(file) != UNSURE.identity) return false;
    size_t at = (size_t)UNSURE.offset;
    if (bytes.size() >= at + UNSURE.bytes.size() &&
        bytes.compare(at, UNSURE.bytes.size(), UNSURE.bytes) == 0) {
        std::vector<std::string> entries;
        if (UNSURE.has_entry) entries.push_back(UNSURE.entry);
        Claim(file, UNSURE.identity);
        KeepWritten(file, bytes, UNSURE.first_line,
                    Found{LOOKED_AT, UNSURE.again, false, UNSURE.cut_off}, entries);
        return true;
    }
    TORN = TornPart(bytes, UNSURE.offset, UNSURE.bytes);
    bytes = TakenBack(bytes, UNSURE.offset, UNSURE.bytes);
    return false;
}

// An entry or look in another file than the unsure write's first settles
// it in its own, which is not made for this: a file gone forgets it, a
// folder in its place leaves it pending. What is taken back there is what
// the harness expects of that file now. True when it stands.
static bool SettleInOwnFile(const std::string& other) {
    if (!UNSURE.active || UNSURE.file == other) return false;
    std::string file = UNSURE.file;
    if (!Exists(file)) UNSURE.active = false;
    if (!Exists(file) || IsFolder(file)) return false;
    std::string bytes = Bytes(file);
    bool stands = SettleUnsure(file, bytes);
    FILES[file] = bytes;
    return stands;
}

// The gap the station asked for at its last quiet look, and the newest
// confirmation it was asked at; a newer one starts the gaps afresh.
static int LAST_GAP;
static long long LAST_GAP_NEWEST;

// The gap a station asks for before its next quiet look, by what it
// brings: none with nothing to look after; else the first look
// FIRST_GAP_MS after its newest line, then ever longer gaps as that line
// ages, LONGEST_GAP_MS once it is that old and never more, so that a line
// written over is written again in time and a quiet share is not kept
// busy.
static void CheckLookGap(int gap) {
    bool due = !KEPT.lines.empty() || UNSURE.active;
    long long newest = KEPT.lines.empty() ? -1 : (long long)KEPT.lines.back().confirmed_at;
    unsigned age = KEPT.lines.empty() ? 0 : NOW_MS - KEPT.lines.back().confirmed_at;
    std::string said = std::to_string(gap) + " ms at a newest line " + std::to_string(age) +
                       " ms old, after " + std::to_string(LAST_GAP) + " ms";
    if (!due && gap != NO_LOOK_DUE)
        Fail("(8) a station with nothing to look after asks for a look", said);
    if (!due) return;
    if (gap < (int)FIRST_GAP_MS || gap > (int)LONGEST_GAP_MS ||
        (age < FIRST_GAP_MS && gap != (int)FIRST_GAP_MS) ||
        (age >= LONGEST_GAP_MS && gap != (int)LONGEST_GAP_MS) ||
        (newest >= 0 && newest == LAST_GAP_NEWEST && LAST_GAP < (int)LONGEST_GAP_MS &&
         gap <= LAST_GAP))
        Fail("(8) the gap to the next look is not what the newest line's age gives", said);
    LAST_GAP = gap;
    LAST_GAP_NEWEST = newest;
}

// --- the station, beside the account -----------------------------------------

static DayFile STATION;

static std::string IdentityText(const FileIdentity& identity) {
    return std::to_string(identity.volume) + ":" + std::to_string(identity.index);
}

// The station's calls, each report shown as the capture loop shows it.
static bool StationStores(const std::string& code) {
    DayFileReport report = StoreEntry(STATION, TextOf(code));
    ShowEntryReport(STATION, report);
    return report.outcome == ENTRY_STORED;
}

static bool StationLooks() { return ShowLookReport(STATION, LookAgain(STATION)); }

// A station that has stored nothing yet, as the zeroed static storage of a
// fresh start is; the bulk of its storage is never read before written.
static void FreshStation() {
    ForgetOwnLines(STATION.own);
    ClaimOwnLines(STATION.own, Text{}, FileIdentity{0, 0}, 0);
    STATION.unsure.pending = false;
    STATION.name_unflushed = false;
    KEPT = Kept{{}, "", IdentityText(FileIdentity{0, 0}), 0, {}};
}

static FileIdentity IdentityFields(const std::string& identity) {
    FileIdentity fields = {0, 0};
    size_t colon = identity.find(':');
    if (colon == std::string::npos) return fields;
    fields.volume = strtoull(identity.c_str(), nullptr, 10);
    fields.index = strtoull(identity.c_str() + colon + 1, nullptr, 10);
    return fields;
}

static std::string StationEntry(int i) {
    Text entry;
    KeptEntry(STATION.own, i, entry);
    return Shown(entry);
}

// The kept lines as the station's own functions tell them: their file,
// their entries in order and where each went, the newest one's
// confirmation, and when a look must read all of them again where that
// look is wider than an entry's. The older lines' confirmations and a
// narrower look's due time show only by their effect: which lines a later
// entry or look writes again, and which it lets go.
static bool StationKeeps(const Kept& kept) {
    const OwnLines& own = STATION.own;
    int count = KeptLineCount(own);
    if ((size_t)count != kept.lines.size() || Shown(KeptLinesFile(own)) != kept.file ||
        !OwnLinesIn(own, TextOf(kept.file), IdentityFields(kept.identity)))
        return false;
    // Rising offsets and each line at its own: then the ring finds each
    // line by its offset, which is asked for the oldest and the newest
    // only, as a scan for every line costs the square of their count.
    for (int i = 0; i < count; i++)
        if (KeptLineOffset(own, i) != kept.lines[(size_t)i].offset ||
            (i > 0 && kept.lines[(size_t)i].offset <= kept.lines[(size_t)i - 1].offset) ||
            StationEntry(i) != kept.lines[(size_t)i].code)
            return false;
    if (count == 0) return true;
    if (KeptLineAt(own, kept.lines[0].offset) != 0 ||
        KeptLineAt(own, kept.lines.back().offset) != count - 1)
        return false;
    long long span = End(kept.lines.back()) - SpanStart(kept.lines[0]);
    unsigned due = kept.all_looked_at + ALL_LOOK_MS;
    return NewestConfirmation(own, 0) == kept.lines.back().confirmed_at &&
           !WideLookDue(own, due - 1) && WideLookDue(own, due) == (span > NEWEST_SPAN);
}

static std::string Described(const Kept& kept) {
    std::string text = kept.file + " (" + kept.identity + "), all read at " +
                       std::to_string(kept.all_looked_at);
    for (unsigned looked : kept.other_looks) text += " or " + std::to_string(looked);
    text += ":";
    for (const Line& line : kept.lines)
        text += " " + Shown(line.code) + "@" + std::to_string(line.offset) + "/" +
                std::to_string(line.confirmed_at);
    return text;
}

static std::string DescribedStation() {
    const OwnLines& own = STATION.own;
    int count = KeptLineCount(own);
    std::string text = Shown(KeptLinesFile(own)) + ", " + std::to_string(count) + " lines:";
    for (int i = 0; i < count; i++)
        text += " " + Shown(StationEntry(i)) + "@" + std::to_string(KeptLineOffset(own, i));
    if (count == 0) return text;
    return text + ", ending at " + std::to_string(OwnLinesEnd(own)) + ", the newest confirmed at " +
           std::to_string(NewestConfirmation(own, 0)) +
           ", a wide look due now: " + (WideLookDue(own, NOW_MS) ? "yes" : "no");
}

// The eighth check, after every step. After a failure the harness cannot
// tell whether the look came before it: the station may keep what it kept
// before the look or after it.
static void CheckStationKeeps(const std::vector<Kept>& after_failure) {
    // The account's own times of the last look at all lines after those.
    std::vector<Kept> candidates = after_failure;
    Kept exact = KEPT;
    exact.other_looks.clear();
    candidates.push_back(exact);
    for (unsigned looked : KEPT.other_looks) {
        exact.all_looked_at = looked;
        candidates.push_back(exact);
    }
    std::vector<unsigned> other_looks;
    bool matched = false;
    for (const Kept& kept : candidates) {
        if (!StationKeeps(kept)) continue;
        if (matched && kept.all_looked_at != KEPT.all_looked_at)
            other_looks.push_back(kept.all_looked_at);
        other_looks.insert(other_looks.end(), kept.other_looks.begin(), kept.other_looks.end());
        if (!matched) KEPT = kept;
        matched = true;
    }
    if (matched) KEPT.other_looks = other_looks;
    if (!StationKeeps(KEPT))
        Fail("(8) the station keeps other lines than the account",
             "station: " + DescribedStation() + "\naccount: " + Described(KEPT));
    // With no lines kept, only an unsure write brings a look; with lines,
    // its settling shows at the next entry, look or end of input.
    bool looks = NextLookMs(STATION) != NO_LOOK_DUE;
    if (looks != (UNSURE.active || !KEPT.lines.empty()))
        Fail(UNSURE.active ? "(8) the station forgot a write it could not take back"
             : looks       ? "(8) the station looks after more than the account"
                           : "(8) the station looks after nothing while the account has lines",
             "");
}

// --- the program's steps, and what they must do -----------------------------

// The screen's lines, with the codes they confirm: the entry, those
// written again after it, and an earlier entry found stored after all.
struct Screen {
    bool stored;
    std::string entry;
    std::vector<std::string> again;
    bool failed;
    bool late;
    std::string late_entry;
    bool torn;
};

static std::string TornLine(const std::string& file) {
    return Stamp() + " ! Zlomek zapisu mohl zustat v " + file + " jako radek !\r\n";
}

// `late_file`: the file of an unsure write, which the line of it found
// stored or torn names.
static Screen ReadScreen(const std::string& file, const std::string& late_file, bool look) {
    Screen screen = {false, "", {}, false, false, "", false};
    const std::string& text = RecordedScreen();
    std::string tail = " do " + file;
    std::string late_tail = " do " + late_file;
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
        bool confirms_late = line.size() >= late_tail.size() &&
                             line.compare(line.size() - late_tail.size(), late_tail.size(),
                                          late_tail) == 0;
        if (first && !look && line == "Soubor " + file + " nelze zapsat!") {
            screen.failed = true;
        } else if (first && look && line.empty()) {
            // The look leaves the prompt's row with a line end first.
        } else if (first && !look && confirms && line.compare(0, 8, "zapsano ") == 0) {
            screen.stored = true;
            screen.entry = line.substr(8, line.size() - 8 - tail.size());
        } else if (!first && !screen.late && confirms &&
                   line.compare(0, again.size(), again) == 0) {
            // After a failure too: the writes of lines cut off before it.
            screen.again.push_back(
                line.substr(again.size(), line.size() - again.size() - tail.size()));
        } else if (!first && !screen.torn && line + "\r\n" == TornLine(late_file)) {
            screen.torn = true;
        } else if (!first && !screen.late && confirms_late &&
                   line.compare(0, late.size(), late) == 0) {
            screen.late = true;
            screen.late_entry = line.substr(late.size(),
                                            line.size() - late.size() - late_tail.size());
        } else {
            Fail("a screen line of no known form", Shown(text));
        }
    }
    return screen;
}

// Every file but `file` stays as it was. Returns the folder now.
static std::map<std::string, std::string> CheckOthersAlone(const std::string& file) {
    std::map<std::string, std::string> now = Snapshot();
    std::map<std::string, std::string> all = now;
    all.insert(FILES.begin(), FILES.end());
    for (const auto& other : all)
        if (other.first != file && (!now.count(other.first) || !FILES.count(other.first) ||
                                    now[other.first] != FILES[other.first]))
            Fail("(1) the program changed, made or removed a file it was not writing", other.first);
    return now;
}

// The day file grew from `base` by the lines `written` names: those the
// screen confirms, or those of an unsure write; and those are the lines
// the account says no longer stand, `again`.
static void CheckWhatWasWritten(const std::string& file, const std::string& base,
                                const Screen& written, const std::vector<Line>& again) {
    std::map<std::string, std::string> now = CheckOthersAlone(file);
    std::string bytes = now.count(file) ? now[file] : "";
    if (bytes.size() < base.size() || bytes.compare(0, base.size(), base) != 0)
        Fail("(1) the program changed or removed bytes that were in the file",
             Shown(base) + "\n  became\n" + Shown(bytes));
    std::string confirmed;
    for (const std::string& code : written.again) confirmed += code + "\r\n";
    if (written.stored) confirmed += written.entry + "\r\n";
    std::string added = bytes.substr(base.size());
    std::string line_end = confirmed.empty() ? "" : LineEndWanted(base);
    if (added != line_end + confirmed)
        Fail(added.compare(0, line_end.size(), line_end) != 0
                 ? "(5) a line the program wrote does not start a line of its own"
                 : "(3) the bytes written are not the lines the screen confirms",
             "added " + Shown(added) + "\n  confirmed " + Shown(confirmed));
    if (Codes(again) != written.again) {
        std::vector<std::string> shown = written.again;
        for (const std::string& code : Codes(again)) {
            auto found = std::find(shown.begin(), shown.end(), code);
            if (found == shown.end())
                Fail("(2) a kept line that no longer stood was not written again",
                     Shown(code) + " in\n" + Shown(base));
            shown.erase(found);
        }
        if (!shown.empty())
            Fail("(4) a kept line that still stood was written again",
                 Shown(shown[0]) + " in\n" + Shown(base));
        Fail("kept lines were written again out of their order", Shown(base));
    }
    FILES = now;
}

// A failed write that could be taken back leaves the file as it was
// before it, `before`, or as the program made it ready, `base`.
static void CheckNothingLeft(const std::string& file, const std::string& before,
                             const std::string& base) {
    std::map<std::string, std::string> now = CheckOthersAlone(file);
    std::string bytes = now.count(file) ? now[file] : "";
    if (bytes != before && bytes != base) {
        bool grew = bytes.size() > base.size() && bytes.compare(0, base.size(), base) == 0;
        Fail(!grew ? "(1) a failed entry changed or removed bytes that were in the file"
             : bytes.find('\0', base.size()) != std::string::npos
                 ? "(7) a failed write that could be taken back left NUL bytes"
                 : "(7) a failed write that could be taken back left bytes of its own",
             Shown(before) + "\n  became\n" + Shown(bytes));
    }
    FILES = now;
}

// The writes of one entry or look under its lock: while more lines were
// cut off than one write takes, a write of as many of them as it takes,
// each after a look at all the kept lines; then the write of the last
// look's lines and the entry. The harness plans them before the program
// runs and finds afterwards how far it got.
struct Plan {
    std::vector<Found> looks;
    std::vector<std::string> bases;          // the file each look's write goes after
    std::vector<Kept> before;                // the account before each look
    std::vector<Kept> after;                 // ... and after it
    std::vector<std::vector<Line>> written;  // each write of lines alone, where they went
};

static Plan PlanWrites(const std::string& file, const std::string& bytes, bool all) {
    Plan plan;
    std::string base = bytes;
    for (;;) {
        plan.before.push_back(KEPT);
        Found found = LookAtKept(file, base, all, false);
        plan.after.push_back(KEPT);
        base = WithoutZeroTail(base);
        plan.looks.push_back(found);
        plan.bases.push_back(base);
        if (!found.cut_off || !found.more) return plan;
        long long offset = (long long)(base.size() + LineEndWanted(base).size());
        base += LineEndWanted(base);
        for (const Line& line : found.again) base += line.code + "\r\n";
        long long next;
        plan.written.push_back(MoveAgain(file, offset, found.again, true, &next));
        all = true;
    }
}

// A look's plan when the look takes no lock.
static Plan NoWrites(const std::string& bytes) {
    return Plan{{Found{LOOKED_AT, {}, false, false}}, {bytes}, {KEPT}, {KEPT}, {}};
}

// The lines of the first `count` writes of the plan, in their order.
static std::vector<Line> AgainOf(const Plan& plan, size_t count) {
    std::vector<Line> again;
    for (size_t k = 0; k < count && k < plan.looks.size(); k++)
        again.insert(again.end(), plan.looks[k].again.begin(), plan.looks[k].again.end());
    return again;
}

// A failed write that could not be taken back left its bytes at the end,
// at `last_base`'s end, after what the plan's earlier writes put after
// `base`: `again` are all the lines written again, the failed write's
// `last` ones included.
static void RememberUnsure(const std::string& file, const std::string& base,
                           const std::string& last_base, const std::vector<Line>& again,
                           const Found& last, bool has_entry, const std::string& entry) {
    Screen written = {has_entry, entry, Codes(again), false, false, "", false};
    CheckWhatWasWritten(file, base, written, again);
    std::string line_end = LineEndWanted(last_base);
    UNSURE = {true,
              file,
              Identity(file),
              (long long)last_base.size(),
              Bytes(file).substr(last_base.size()),
              (long long)(last_base.size() + line_end.size()),
              last.again,
              last.cut_off,
              has_entry,
              entry};
}

static void Disarm() {
    FAILING = NO_CALL;
    FAILED = false;
    FAILED_UNLOCKED = false;
    NEXT_WRITE_FAILS = false;
    GONE = false;
    WROTE = false;
}

static std::string StoredLateLine(const Unsure& settled) {
    return Stamp() + " zapsano " + settled.entry + " do " + settled.file + "\r\n";
}

// A folder in the file's place: the entry is refused and nothing changes,
// the kept lines included, but for an unsure write settled in its own file
// first, said stored after the refusal when it stands.
static void StoreRefused(const std::string& file, const std::string& code, bool late,
                         const Unsure& settled) {
    ForgetScreen();
    std::string said = "Soubor " + file + " nalze zalozit!\r\n";
    if (late) said += StoredLateLine(settled);
    if (TORN) said += TornLine(settled.file);
    if (StationStores(code) || RecordedScreen() != said || RecordedAlerts() != 1 + (TORN ? 1 : 0))
        Fail("an entry into a folder is not refused", Shown(RecordedScreen()));
    Disarm();
    CheckNothingLeft(file, Bytes(file), Bytes(file));
    CheckStationKeeps({});
}

static void CheckLate(const Screen& screen, bool late, const std::string& entry) {
    if (screen.late != late || (late && screen.late_entry != entry))
        Fail(late ? "(7) an entry found stored after all is not said so"
                  : "an entry is said stored late that was not",
             Shown(RecordedScreen()));
    if (screen.torn != TORN)
        Fail(TORN ? "a torn part of an unsure write that stands is not told"
                  : "a torn part is told that does not stand",
             Shown(RecordedScreen()));
}

// How many of the plan's writes of lines alone the screen shows done
// before a failure.
static size_t WritesDone(const Plan& plan, const Screen& screen) {
    size_t done = 0;
    while (done < plan.written.size() && AgainOf(plan, done).size() < screen.again.size()) done++;
    return done;
}

// A failed entry or look in `file`, which held `bytes` before it: the
// writes of lines cut off that the screen shows stand, and the write after
// them failed, taken back or left unsure. `after_failure`: what the station
// may keep when it failed before any write; `also`: what it may keep by
// other plans that fit what it showed.
static void CheckFailed(const std::string& file, const std::string& bytes, const Plan& plan,
                        const Screen& screen, bool unsure, bool has_entry, const std::string& entry,
                        std::vector<Kept> after_failure, const std::vector<Kept>& also) {
    size_t done = WritesDone(plan, screen);
    std::vector<Line> again = AgainOf(plan, done);
    if (Codes(again) != screen.again)
        Fail("(3) the lines said written again before a failure are not the writes made",
             Shown(RecordedScreen()));
    const std::string& base = plan.bases[0];
    if (unsure) {
        std::vector<Line> all = again;
        all.insert(all.end(), plan.looks[done].again.begin(), plan.looks[done].again.end());
        RememberUnsure(file, base, plan.bases[done], all, plan.looks[done],
                       has_entry && done == plan.written.size(), entry);
    } else if (done == 0) {
        CheckNothingLeft(file, bytes, base);
    } else {
        CheckWhatWasWritten(file, base, Screen{false, "", screen.again, true, false, "", false},
                            again);
    }
    for (size_t k = 0; k < done; k++) Confirm(Bytes(file), plan.written[k]);
    if (done > 0) after_failure.clear();
    after_failure.push_back(plan.before[done]);
    after_failure.push_back(plan.after[done]);
    after_failure.insert(after_failure.end(), also.begin(), also.end());
    CheckStationKeeps(after_failure);
}

// The account after all the plan's writes stood, the entries after them.
static void KeepPlanned(const std::string& file, const Plan& plan,
                        const std::vector<std::string>& entries) {
    for (const std::vector<Line>& written : plan.written) Confirm(Bytes(file), written);
    const std::string& base = plan.bases.back();
    KeepWritten(file, Bytes(file), (long long)base.size() + (long long)LineEndWanted(base).size(),
                plan.looks.back(), entries);
}

// Whether the lines after the `k`-th show it moved by `shift`, as the
// station's look asks: one of another code stands moved alike, none
// stands where the lines before it put it, `before` on, and the newest
// would not end past the file's end.
static bool LaterLinesShowMove(const std::string& bytes, const std::vector<Line>& lines, size_t k,
                               long long shift, long long before) {
    // The newest within the file; past the end of a shorter file, every
    // one of them.
    if (End(lines.back()) + shift > (long long)bytes.size()) return false;
    bool cut_back = End(lines[k]) + before > (long long)bytes.size();
    bool shown = false;
    for (size_t j = k + 1; j < lines.size(); j++) {
        Line moved = lines[j];
        moved.offset += before;
        if (Whole(bytes, moved)) return false;
        moved.offset = lines[j].offset + shift;
        if (cut_back && !Whole(bytes, moved)) return false;
        shown = shown || (lines[j].code != lines[k].code && Whole(bytes, moved));
    }
    return shown;
}

// A line old enough to go that the station let go where it stands, or
// followed and then let go, as it lets go every such line it finds
// standing: it is kept nowhere and not written again, and stands whole
// where it went, or where the lines before it moved it,
// `before` on, or at one place after the place before it, `last`, where
// the lines after it show it moved and the lines found nowhere before it
// are what the move took out; the account takes that place, where its
// rules let it go too.
static bool FollowedAndLetGo(const std::string& bytes, std::vector<Line>& lines, size_t k,
                             long long last, long long before, long long taken,
                             std::vector<std::string>& again) {
    Line& line = lines[k];
    if (NOW_MS - line.confirmed_at < KEPT_MS) return false;
    bool stands = Whole(bytes, line);
    auto written = std::find(again.begin(), again.end(), line.code);
    if (!stands && written != again.end()) {
        again.erase(written);
        return false;
    }
    for (int i = 0; i < KeptLineCount(STATION.own); i++)
        if (KeptLineConfirmation(STATION.own, i) == line.confirmed_at &&
            StationEntry(i) == line.code)
            return false;
    // Let go where it went.
    if (stands) return true;
    // Where the lines before it moved it: followed with them.
    Line moved = line;
    moved.offset += before;
    if (before != 0 && moved.offset > last && Whole(bytes, moved)) {
        line.offset = moved.offset;
        return true;
    }
    // Else the station follows a line only to the one place its code
    // stands at: at two, it took the line for written over or let all go.
    long long place = -1;
    for (size_t from = (size_t)(last + 1);; from = (size_t)moved.offset + 1) {
        size_t at = bytes.find(line.code + "\r\n", from);
        if (at == std::string::npos) break;
        moved.offset = (long long)at;
        if (!Whole(bytes, moved)) continue;
        if (place >= 0) return false;
        place = moved.offset;
    }
    // Lines of ours found nowhere just before it, `taken` bytes, must be
    // what the move took out.
    long long shift = place - line.offset;
    if (place < 0 || (taken > 0 && shift != before - taken) ||
        !LaterLinesShowMove(bytes, lines, k, shift, before))
        return false;
    line.offset = place;
    return true;
}

// Which of the station's lines is which account line, or -1 for each:
// lines written in one millisecond share code and confirmation, so the
// station's lines from before the call, in their order, are laid beside
// the account's where the places the station keeps them at change their
// distance from the account's the fewest times, starting from none, as
// lines followed move in runs. A line confirmed since the call began,
// `started`, that does not stand whole in the file before the call,
// `bytes`, was written in the call, and is none of them.
static std::vector<int> StationLinesOf(const std::string& bytes, const Kept& kept,
                                       unsigned started) {
    const std::vector<Line>& lines = kept.lines;
    std::vector<int> old;
    for (int i = 0; i < KeptLineCount(STATION.own); i++) {
        Line line = {kept.file, KeptLineOffset(STATION.own, i), StationEntry(i),
                     KeptLineConfirmation(STATION.own, i)};
        if (!ConfirmedSince(line.confirmed_at, started) || Whole(bytes, line)) old.push_back(i);
    }
    const int none = 1 << 30;
    // cost[j][a]: the fewest changes with the j-th old line as account line a.
    std::vector<std::vector<int>> cost(old.size(), std::vector<int>(lines.size(), none));
    std::vector<std::vector<int>> from(old.size(), std::vector<int>(lines.size(), -1));
    for (size_t j = 0; j < old.size(); j++) {
        unsigned confirmed_at = KeptLineConfirmation(STATION.own, old[j]);
        std::string code = StationEntry(old[j]);
        for (size_t a = 0; a < lines.size(); a++) {
            if (lines[a].confirmed_at != confirmed_at || lines[a].code != code) continue;
            long long shift = KeptLineOffset(STATION.own, old[j]) - lines[a].offset;
            if (j == 0) cost[j][a] = shift != 0 ? 1 : 0;
            for (size_t b = 0; j > 0 && b < a; b++) {
                if (cost[j - 1][b] == none) continue;
                long long before = KeptLineOffset(STATION.own, old[j - 1]) - lines[b].offset;
                int changes = cost[j - 1][b] + (shift != before ? 1 : 0);
                if (changes >= cost[j][a]) continue;
                cost[j][a] = changes;
                from[j][a] = (int)b;
            }
        }
    }
    std::vector<int> of(lines.size(), -1);
    if (old.empty()) return of;
    int a = -1;
    for (size_t b = 0; b < lines.size(); b++)
        if (cost.back()[b] != none && (a < 0 || cost.back()[b] < cost.back()[(size_t)a]))
            a = (int)b;
    for (size_t j = old.size(); j-- > 0 && a >= 0;) {
        of[(size_t)a] = old[j];
        a = from[j][(size_t)a];
    }
    return of;
}

// A station that keeps none of its lines from before the call and wrote
// none again let them all go, with age or as edited: where the account's
// rules find the file edited as it stands, no line was followed, which
// the lines old enough to go would not tell.
static bool AllLetGoAsEdited(const std::string& file, const std::string& bytes, unsigned started,
                             const std::vector<std::string>& again) {
    if (!again.empty()) return false;
    for (int i = 0; i < KeptLineCount(STATION.own); i++)
        if (!ConfirmedSince(KeptLineConfirmation(STATION.own, i), started)) return false;
    Kept saved = KEPT;
    bool let_go = LookAtKept(file, bytes, true, false).seen == LET_GO;
    KEPT = saved;
    return let_go;
}

// A line the station keeps no more, at the place it followed another to:
// a late write of ours found standing does not disprove a move of the
// lines before it, so the station may follow them onto its bytes, which it
// then reads as theirs, and writes the late lines again.
static void MarkWrittenOver(std::vector<Line>& lines, const std::vector<bool>& followed,
                            const std::vector<bool>& unkept) {
    for (size_t k = 0; k < lines.size(); k++)
        for (size_t j = 0; j < lines.size(); j++)
            if (unkept[k] && followed[j] && lines[j].offset == lines[k].offset)
                lines[k].written_over = true;
}

// A kept line the station followed to where it now stands whole, as a
// hand edit or another station's write leaves lines a fixed number of
// bytes on: the account takes that place from the station, matched by
// code and confirmation time, where the file before the call (`bytes`)
// holds the line whole there, or nowhere, and the places still rise. A
// run of lines the station keeps no more, between two it keeps that moved
// apart by exactly the run's bytes, was taken out with an edit, and the
// account lets it go too; any other line it keeps no more stays where it
// was, to be written again. Only what else the station did is then judged
// by the account's rules.
static void AdoptFollowed(const std::string& file, const std::string& bytes, unsigned started,
                          std::vector<std::string> again) {
    END_BEFORE_FOLLOWED = 0;
    if (KEPT.file != file || KEPT.lines.empty() || AllLetGoAsEdited(file, bytes, started, again))
        return;
    END_BEFORE_FOLLOWED = End(KEPT.lines.back());
    Kept adopted = KEPT;
    std::vector<bool> taken_out(adopted.lines.size(), false);
    std::vector<bool> followed(adopted.lines.size(), false);
    std::vector<bool> unkept(adopted.lines.size(), false);
    std::vector<int> station_line = StationLinesOf(bytes, KEPT, started);
    long long last = -1;
    long long shift = 0;
    size_t run = adopted.lines.size();
    long long run_bytes = 0;
    bool moved = false;
    for (size_t k = 0; k < adopted.lines.size(); k++) {
        Line& line = adopted.lines[k];
        long long was = line.offset;
        long long taken = run < adopted.lines.size() ? run_bytes : 0;
        bool aged = FollowedAndLetGo(bytes, adopted.lines, k, last, shift, taken, again);
        int match = aged ? -1 : station_line[k];
        unkept[k] = !aged && match < 0;
        if (!aged && match < 0) {
            if (run == adopted.lines.size()) run_bytes = 0;
            if (run == adopted.lines.size()) run = k;
            run_bytes += (long long)line.code.size() + 2;
            continue;
        }
        Line kept = line;
        if (match >= 0) kept.offset = KeptLineOffset(STATION.own, match);
        // A line that stands nowhere waits to be written again at the
        // place of the lines moved around it.
        if (kept.offset != line.offset && (Whole(bytes, kept) || !Whole(bytes, line)))
            line.offset = kept.offset;
        for (size_t r = run; r < k && line.offset - was - shift == -run_bytes; r++)
            taken_out[r] = moved = true;
        run = adopted.lines.size();
        shift = line.offset - was;
        followed[k] = match >= 0 && shift != 0;
        moved = moved || shift != 0;
        if (line.offset <= last) return;
        last = line.offset;
    }
    MarkWrittenOver(adopted.lines, followed, unkept);
    std::vector<Line> lines;
    for (size_t k = 0; k < adopted.lines.size(); k++)
        if (!taken_out[k]) lines.push_back(adopted.lines[k]);
    adopted.lines = lines;
    // A station that follows lines reads all of them, so that all places
    // rise.
    if (moved) END_BEFORE_FOLLOWED = (long long)1 << 62;
    KEPT = adopted;
}

// After an edit in place: an account line stands when its code does where
// it went or where the edit moved it.
static bool StandsAfterEdit(const std::string& bytes, const Line& line, const EditInPlace& edit) {
    Line moved = line;
    moved.offset -= edit.removed;
    return Whole(bytes, line) || (line.offset >= edit.from + edit.removed && Whole(bytes, moved));
}

// The lines the screen says written again, each one of the account's.
static std::vector<Line> WrittenAgainOf(const Screen& screen, const Kept& before) {
    std::vector<std::string> codes = Codes(before.lines);
    std::vector<Line> again;
    for (const std::string& written : screen.again) {
        auto found = std::find(codes.begin(), codes.end(), written);
        if (found == codes.end())
            Fail("(3) a line written again after an edit is none of the station's", written);
        codes.erase(found);
        again.push_back(Line{before.file, 0, written, NOW_MS});
    }
    return again;
}

// Whether the line is one of `unread`, at the same place.
static bool AmongUnread(const Line& line, const std::vector<Line>& unread) {
    for (const Line& other : unread)
        if (other.offset == line.offset && other.code == line.code) return true;
    return false;
}

// The account's lines an entry did not read: those before the newest,
// unless a look at all of them was due.
static std::vector<Line> UnreadBy(bool store, const Kept& before) {
    if (!store || before.lines.empty()) return {};
    bool due = NOW_MS - before.all_looked_at >= ALL_LOOK_MS;
    for (unsigned looked : before.other_looks) due = due && NOW_MS - looked >= ALL_LOOK_MS;
    if (due) return {};
    return std::vector<Line>(before.lines.begin(),
                             before.lines.begin() + (long)FirstOfNewest(before.lines));
}

// Whether the station keeps the line, by its code and confirmation, at a
// place where it stands whole in `bytes`: in a file of codes that repeat,
// lines moved alike may show more than one shift, and it followed one.
static bool StationFollowed(const std::string& bytes, const Line& line) {
    for (int i = 0; i < KeptLineCount(STATION.own); i++) {
        Line kept = {line.file, KeptLineOffset(STATION.own, i), StationEntry(i),
                     KeptLineConfirmation(STATION.own, i)};
        if (kept.confirmed_at == line.confirmed_at && kept.code == line.code && Whole(bytes, kept))
            return true;
    }
    return false;
}

// The account's lines the station let go as taken out with an edit: runs
// of them it keeps no more, between two it keeps that it followed apart by
// exactly the run's bytes (from none moved before the first).
static std::vector<bool> TakenOutBy(const std::string& bytes, const Kept& before,
                                    unsigned started) {
    std::vector<int> station_line = StationLinesOf(bytes, before, started);
    std::vector<bool> taken_out(before.lines.size(), false);
    long long shift = 0;
    size_t run = before.lines.size();
    long long run_bytes = 0;
    for (size_t k = 0; k < before.lines.size(); k++) {
        const Line& line = before.lines[k];
        if (station_line[k] < 0) {
            if (run == before.lines.size()) run_bytes = 0;
            if (run == before.lines.size()) run = k;
            run_bytes += (long long)line.code.size() + 2;
            continue;
        }
        long long moved = KeptLineOffset(STATION.own, station_line[k]) - line.offset;
        for (size_t r = run; r < k && moved - shift == -run_bytes; r++) taken_out[r] = true;
        run = before.lines.size();
        shift = moved;
    }
    return taken_out;
}

// Every account line that no longer stands, moved or not, is written
// again, but the line taken out, and unless the station let all go.
static void CheckNoneLost(const std::string& base, const Kept& before, const Screen& screen,
                          const EditInPlace& edit, bool all_let_go, unsigned started) {
    std::vector<std::string> unwritten = screen.again;
    std::vector<Line> unread = UnreadBy(!screen.entry.empty(), before);
    std::vector<bool> taken_out = TakenOutBy(base, before, started);
    for (size_t k = 0; k < before.lines.size(); k++) {
        const Line& line = before.lines[k];
        if (StandsAfterEdit(base, line, edit) || line.offset == edit.from ||
            AmongUnread(line, unread) || StationFollowed(base, line) || taken_out[k])
            continue;
        auto found = std::find(unwritten.begin(), unwritten.end(), line.code);
        if (found != unwritten.end()) unwritten.erase(found);
        else if (!all_let_go && screen.again.size() < AGAIN_AT_ONCE)
            Fail("(2) a kept line that no longer stood after an edit was not written again",
                 Shown(line.code) + " in\n" + Shown(base) + "\nstation: " + DescribedStation());
    }
}

// The identity of the file the station's lines are in, where its
// functions confirm it: the account's, or that of the file now there.
static std::string StationIdentity(const std::string& file) {
    if (OwnLinesIn(STATION.own, TextOf(file), IdentityFields(KEPT.identity))) return KEPT.identity;
    return Identity(file);
}

// The station's kept lines become the account, each standing where it is
// kept, in rising offsets, but for those it did not read (`unread`),
// which wait at their places for the next look at all of them.
static void KeepStations(const std::string& file, unsigned started,
                         const std::vector<Line>& unread) {
    const OwnLines& own = STATION.own;
    std::string kept_file = Shown(KeptLinesFile(own));
    // When it last read all of them: the account's time, or that of the
    // look just made, until an effect tells which.
    KEPT = Kept{{},
                kept_file,
                StationIdentity(kept_file),
                KEPT.all_looked_at,
                {started, started - ALL_LOOK_MS}};
    long long last = -1;
    for (int i = 0; i < KeptLineCount(own); i++) {
        Line line = {KEPT.file, KeptLineOffset(own, i), StationEntry(i),
                     KeptLineConfirmation(own, i)};
        if (line.offset <= last ||
            (KEPT.file == file && !Whole(Bytes(file), line) && !AmongUnread(line, unread)))
            Fail("(8) after an edit the station keeps a line that does not stand there",
                 Shown(line.code) + "@" + std::to_string(line.offset) + " in " +
                     Shown(Bytes(file)) + "\nstation: " + DescribedStation());
        last = line.offset;
        KEPT.lines.push_back(line);
    }
}

// Whether the account lets the kept lines in `file` go as edited by hand
// at the station's next entry or look there: the file is shorter than
// they are, and one before its end does not stand or it ends inside a
// line.
static bool EditedShorter(const std::string& file) {
    if (UNSURE.active || KEPT.lines.empty() || file != KEPT.file || IsFolder(file) ||
        !Exists(file) || Identity(file) != KEPT.identity)
        return false;
    const std::string& bytes = Bytes(file);
    long long size = (long long)bytes.size();
    if (size >= End(KEPT.lines.back())) return false;
    if (size > 0 && bytes.back() != '\n') return true;
    for (const Line& line : KEPT.lines)
        if (End(line) <= size && !Whole(bytes, line)) return true;
    return false;
}

// Whether the station's next entry or look in `file` is judged by its
// effect, with no failure armed: the file was edited by hand, or is found
// so. A line deleted by hand before the kept lines and another's write
// after them may leave the same bytes, which the station follows. A look,
// and an entry that reads every kept line, show all of them standing or
// not; an entry that reads only the newest keeps the others unread, and
// the account's rules judge it.
static bool ByHand(const std::string& file, bool look) {
    if (UNSURE.active || KEPT.lines.empty() || file != KEPT.file || IsFolder(file) || !Exists(file))
        return false;
    if (EditedShorter(file)) return true;
    // Whichever time the station last read all its lines at.
    bool due = NOW_MS - KEPT.all_looked_at >= ALL_LOOK_MS;
    for (unsigned looked : KEPT.other_looks) due = due && NOW_MS - looked >= ALL_LOOK_MS;
    return BY_HAND == file && (look || due || FirstOfNewest(KEPT.lines) == 0);
}

// Confirmed at or after `started`, on the count that wraps.
static bool ConfirmedSince(unsigned confirmed_at, unsigned started) {
    return confirmed_at - started <= NOW_MS - started;
}

// Whether the station kept a line of the account's at another place,
// where it stands whole in `bytes`, confirmed before `started`; or may
// have, and let it go there as seen standing long enough.
static bool FollowedAny(const std::string& bytes, const Kept& before, unsigned started) {
    const OwnLines& own = STATION.own;
    for (const Line& line : before.lines)
        if (NOW_MS - line.confirmed_at >= KEPT_MS) return true;
    for (int i = 0; i < KeptLineCount(own); i++) {
        Line line = {before.file, KeptLineOffset(own, i), StationEntry(i),
                     KeptLineConfirmation(own, i)};
        if (ConfirmedSince(line.confirmed_at, started) || !Whole(bytes, line)) continue;
        bool same_place = false;
        for (const Line& kept : before.lines)
            same_place = same_place || (kept.offset == line.offset && kept.code == line.code);
        if (!same_place) return true;
    }
    return false;
}

// In a file edited by hand the station may have followed some of its
// lines to where the bytes show them moved, as a line deleted by hand
// before them leaves them, and let go those the edit took out in its
// reading; it writes again those found nowhere else, for a code stored
// twice is better than one lost. Without a line followed the account's
// rules stand: a file shorter than the lines (`shorter`) lets them all go
// and writes none again, a longer one writes again every line that no
// longer stands. A line written again never still stands where it went.
static void CheckEditedByHand(const std::string& base, const Kept& before, const Screen& screen,
                              unsigned started, bool shorter, bool all_let_go) {
    bool followed = FollowedAny(base, before, started);
    if (shorter && !screen.again.empty() && !followed)
        Fail("(4) lines of a file edited by hand were written again, none followed",
             Shown(screen.again[0]) + " in\n" + Shown(base) + "\nstation: " + DescribedStation());
    if (!shorter && !followed)
        CheckNoneLost(base, before, screen, EditInPlace{"", 0, 0}, all_let_go, started);
    std::vector<std::string> unstanding;
    for (const Line& line : before.lines)
        if (!Whole(base, line)) unstanding.push_back(line.code);
    for (const std::string& written : screen.again) {
        auto found = std::find(unstanding.begin(), unstanding.end(), written);
        if (found == unstanding.end())
            Fail("(4) a kept line that still stood in a file edited by hand was written again",
                 Shown(written) + " in\n" + Shown(base));
        unstanding.erase(found);
    }
}

// The first entry or look in a file after an edit in place moved kept
// lines, judged by its effect: it appends only the lines its screen names,
// and those written again are the station's; none of its lines that no
// longer stands goes unwritten; every line it keeps stands there. The
// account is then the station's. `by_hand`: the file was edited by hand
// otherwise (ByHand), and what the station followed decides.
static void JudgeByEffect(const std::string& file, bool store, const std::string& code,
                          bool by_hand) {
    EditInPlace edit = by_hand ? EditInPlace{file, 0, 0} : EDITED;
    bool shorter = by_hand && EditedShorter(file);
    EDITED = EditInPlace{"", 0, 0};
    BY_HAND.clear();
    std::string raw = Bytes(file);
    Kept before = KEPT;
    // Zeros after the last line end go where the lines, followed or not,
    // end before them; after an edit by hand, wherever they are.
    for (Line& line : KEPT.lines)
        if (line.offset > edit.from) line.offset -= edit.removed;
    if (by_hand) KEPT.lines.clear();
    std::string stripped = WithoutZeroTail(raw);
    KEPT = before;
    unsigned started = NOW_MS;
    ForgetScreen();
    bool shown = store ? StationStores(code) : StationLooks();
    Disarm();
    Screen screen = ReadScreen(file, "", !store);
    if ((store && (!shown || screen.entry != code)) || RecordedAlerts() != 0)
        Fail("an entry or look after an edit in place did not do its work",
             Shown(RecordedScreen()));
    std::vector<Line> again = WrittenAgainOf(screen, before);
    Screen written = screen;
    written.stored = store;
    std::string now = Contents(file);
    std::string base = now.compare(0, raw.size(), raw) == 0 ? raw : stripped;
    CheckWhatWasWritten(file, base, written, again);
    bool all_let_go = true;
    for (int i = 0; i < KeptLineCount(STATION.own); i++)
        all_let_go = all_let_go && ConfirmedSince(KeptLineConfirmation(STATION.own, i), started);
    if (by_hand) CheckEditedByHand(base, before, screen, started, shorter, all_let_go);
    else CheckNoneLost(base, before, screen, edit, all_let_go, started);
    if (store) again.push_back(Line{file, 0, code, NOW_MS});
    long long offset = (long long)(base.size() + (again.empty() ? 0 : LineEndWanted(base).size()));
    for (Line& line : again) {
        line.offset = offset;
        offset = End(line);
    }
    Confirm(Bytes(file), again);
    KeepStations(file, started, UnreadBy(store, before));
    CheckStationKeeps({});
}

// An entry's plan for each time the station may have last read all its
// lines, with the account each leaves before the entry's own line.
struct Planned {
    Plan plan;
    Kept end;
};

static std::vector<Planned> PlanEach(const std::string& file, const std::string& bytes) {
    Kept start = KEPT;
    std::vector<unsigned> looks = {start.all_looked_at};
    looks.insert(looks.end(), start.other_looks.begin(), start.other_looks.end());
    std::vector<Planned> each;
    for (unsigned looked : looks) {
        KEPT = start;
        KEPT.all_looked_at = looked;
        KEPT.other_looks.clear();
        Plan plan = PlanWrites(file, bytes, false);
        each.push_back(Planned{plan, KEPT});
    }
    KEPT = start;
    return each;
}

// Whether the plan is what the station did: the lines the screen says
// written again are the plan's (those before a failure, a part of them),
// and after a stored entry the station keeps the account the plan leaves.
static bool Fits(const std::string& file, const Planned& planned, const Screen& screen, bool failed,
                 const std::vector<std::string>& entries) {
    std::vector<std::string> again = Codes(AgainOf(planned.plan, planned.plan.looks.size()));
    if (failed)
        return again.size() >= screen.again.size() &&
               std::equal(screen.again.begin(), screen.again.end(), again.begin());
    if (again != screen.again) return false;
    Kept saved = KEPT;
    std::vector<Line> confirmed = CONFIRMED;
    KEPT = planned.end;
    KeepPlanned(file, planned.plan, entries);
    bool keeps = StationKeeps(KEPT);
    KEPT = saved;
    CONFIRMED = confirmed;
    return keeps;
}

// The first plan that fits, or the first of all; the others that fit
// leave their times of the last look at all lines possible
// (`other_looks`), and after a failure their accounts before and after the
// failed write's look (`also`).
static const Planned& Chosen(const std::string& file, const std::vector<Planned>& each,
                             const Screen& screen, bool failed,
                             const std::vector<std::string>& entries,
                             std::vector<unsigned>& other_looks, std::vector<Kept>& also) {
    size_t pick = each.size();
    for (size_t i = 0; i < each.size(); i++) {
        if (each.size() > 1 && !Fits(file, each[i], screen, failed, entries)) continue;
        if (pick == each.size()) pick = i;
        else other_looks.push_back(each[i].end.all_looked_at);
        size_t done = WritesDone(each[i].plan, screen);
        if (failed && pick != i) also.push_back(each[i].plan.before[done]);
        if (failed && pick != i) also.push_back(each[i].plan.after[done]);
    }
    return each[pick == each.size() ? 0 : pick];
}

static void Store(const std::string& code) {
    TORN = false;
    std::string file = DayName(DAY);
    if (ByHand(file, false)) {
        Disarm();
        return JudgeByEffect(file, true, code, true);
    }
    if (file == EDITED.file && !IsFolder(file) && Exists(file))
        return JudgeByEffect(file, true, code, false);
    Unsure settled = UNSURE;
    bool late = SettleInOwnFile(file) && settled.has_entry;
    if (IsFolder(file)) return StoreRefused(file, code, late, settled);
    std::string bytes = Bytes(file);
    late = late || (SettleUnsure(file, bytes) && settled.has_entry);
    // Scanned again, the entry found stored in this file is confirmed, not
    // written twice; one found in yesterday's is a new entry of today's.
    bool rescan = late && code == settled.entry && settled.file == file;
    ForgetScreen();
    unsigned started = NOW_MS;
    bool stored = StationStores(code);
    bool failed = FAILED;
    bool unsure = GONE && WROTE;
    Disarm();
    Screen screen = ReadScreen(file, settled.file, false);
    AdoptFollowed(file, bytes, started, screen.again);
    std::vector<Planned> each = PlanEach(file, bytes);
    if (stored == failed || screen.stored == failed || screen.failed != failed ||
        RecordedAlerts() != (failed ? 1 : 0) + (TORN ? 1 : 0))
        Fail(failed ? "a failed entry is not reported as one" : "an entry is not confirmed",
             Shown(RecordedScreen()));
    if (stored && screen.entry != code)
        Fail("(3) the entry confirmed is not the one stored", Shown(screen.entry));
    CheckLate(screen, late && !rescan, settled.entry);
    std::vector<std::string> entries;
    if (!rescan && !failed) entries.push_back(code);
    std::vector<unsigned> other_looks;
    std::vector<Kept> also;
    const Planned& chosen = Chosen(file, each, screen, failed, entries, other_looks, also);
    KEPT = chosen.end;
    const Plan& plan = chosen.plan;
    if (failed) return CheckFailed(file, bytes, plan, screen, unsure, true, code, {}, also);
    Screen written = screen;
    written.stored = !rescan;
    CheckWhatWasWritten(file, plan.bases[0], written, AgainOf(plan, plan.looks.size()));
    KeepPlanned(file, plan, entries);
    // Lines of another file start afresh.
    if (KEPT.file == chosen.end.file && KEPT.identity == chosen.end.identity)
        KEPT.other_looks = other_looks;
    CheckStationKeeps({});
}

// The quiet look, after the wait the station asks for: without the lock
// while every kept line stands, under it to write again those that do not
// and to settle an unsure write. An unsure write of another file than the
// kept lines' is settled in its own first, and a look that finds its entry
// stored there ends with saying so.
static void Look() {
    int wait = NextLookMs(STATION);
    CheckLookGap(wait);
    if (wait > 0) Advance((unsigned)wait);
    TORN = false;
    if (ByHand(KEPT.file, true)) {
        Disarm();
        return JudgeByEffect(KEPT.file, false, "", true);
    }
    if (KEPT.file == EDITED.file && !UNSURE.active && !IsFolder(KEPT.file) && Exists(KEPT.file) &&
        !KEPT.lines.empty())
        return JudgeByEffect(KEPT.file, false, "", false);
    Unsure settled = UNSURE;
    if (SettleInOwnFile(KEPT.file) && settled.has_entry) {
        ForgetScreen();
        bool shown = StationLooks();
        Disarm();
        if (!shown || RecordedScreen() != "\r\n" + StoredLateLine(settled) || RecordedAlerts() != 0)
            Fail("(7) a look does not say an entry found stored in its own file",
                 Shown(RecordedScreen()));
        CheckNothingLeft(settled.file, Bytes(settled.file), Bytes(settled.file));
        return CheckStationKeeps({});
    }
    bool nothing = !UNSURE.active && KEPT.lines.empty();
    std::string file = UNSURE.active ? UNSURE.file : KEPT.file;
    Kept before = KEPT;
    ForgetScreen();
    unsigned started = NOW_MS;
    bool shown = StationLooks();
    bool failed = FAILED && !FAILED_UNLOCKED;
    bool unlocked_read_failed = FAILED && FAILED_UNLOCKED;
    bool unsure = GONE && WROTE;
    Disarm();
    bool gone = !nothing && !Exists(file);
    // Moved away: nothing of the station's is left there to look at. A
    // folder in its place cannot be opened; the lines wait.
    if (gone) {
        KEPT.lines.clear();
        UNSURE.active = false;
    }
    if (nothing || gone || IsFolder(file)) {
        // But for telling a torn part of an unsure write settled in its own file.
        std::string said = TORN ? "\r\n" + TornLine(settled.file) : "";
        if (shown != TORN || RecordedScreen() != said || failed)
            Fail("a look with nothing to look at did something", Shown(RecordedScreen()));
        CheckNothingLeft(file, Bytes(file), Bytes(file));
        return CheckStationKeeps({});
    }
    std::string bytes = Bytes(file);
    // An unsure write is settled under the lock before the look, which may
    // follow the lines it put in the file.
    bool settling = UNSURE.active;
    std::string base = bytes;
    bool late = SettleUnsure(file, base) && settled.has_entry;
    AdoptFollowed(file, base, started, ReadScreen(file, settled.file, true).again);
    bool locked = settling || unlocked_read_failed;
    if (!settling) {
        Found first = LookAtKept(file, bytes, true, true);
        locked = locked || first.seen == UNREAD || !first.again.empty();
    }
    Kept unlocked = KEPT;
    Plan plan = locked ? PlanWrites(file, base, true) : NoWrites(bytes);
    std::vector<Line> again = AgainOf(plan, plan.looks.size());
    Screen screen = ReadScreen(file, settled.file, true);
    bool shows = late || TORN || (failed ? !screen.again.empty() : !again.empty());
    if (shown != shows || RecordedAlerts() != (TORN ? 1 : 0) || RecordedScreen().empty() == shown)
        Fail(shown ? "a look wrote what it should not have" : "a look did not say what it wrote",
             Shown(RecordedScreen()));
    CheckLate(screen, late, settled.entry);
    if (failed)
        return CheckFailed(file, bytes, plan, screen, unsure, false, "", {before, unlocked}, {});
    CheckWhatWasWritten(file, plan.bases[0], screen, again);
    KeepPlanned(file, plan, {});
    CheckStationKeeps({});
}

// At the end of input the unsure write is settled: said stored when it
// stands, said unsure when its file cannot be looked at.
static void EndOfInput() {
    TORN = false;
    Disarm();
    ForgetScreen();
    ShowEndReport(EndDayFile(STATION));
    std::string said;
    std::string file = UNSURE.file;
    std::string bytes = Bytes(file);
    if (UNSURE.active && !Exists(file)) UNSURE.active = false;
    if (UNSURE.active && IsFolder(file) && UNSURE.has_entry)
        said = Stamp() + " nejiste zapsano " + UNSURE.entry + " do " + file + "\r\n";
    if (UNSURE.active && !IsFolder(file)) {
        Unsure settled = UNSURE;
        if (SettleUnsure(file, bytes) && settled.has_entry)
            said = Stamp() + " zapsano " + settled.entry + " do " + file + "\r\n";
        if (TORN) said = TornLine(file);
    }
    if (RecordedScreen() != said)
        Fail("(7) the end of input does not settle the unsure write as it stands",
             Shown(RecordedScreen()) + "\n  instead of\n" + Shown(said));
    if (!IsFolder(file)) CheckNothingLeft(file, bytes, bytes);
    CheckStationKeeps({});
}

// --- one input --------------------------------------------------------------

// DAY_FILE_FUZZ_TRACE=1 shows each step, the screen and the files, for
// reading a failing input.

static void Trace(unsigned byte) {
    if (!TRACE) return;
    fprintf(stderr, "step %02x at %u ms, screen: %s\n", byte, ELAPSED_MS,
            Shown(RecordedScreen()).c_str());
    for (const auto& file : FILES)
        fprintf(stderr, "  %s: %s\n", file.first.c_str(), Shown(file.second).c_str());
    fprintf(stderr, "  kept: %s\n", Described(KEPT).c_str());
    fprintf(stderr, "  station: %s\n", DescribedStation().c_str());
}

static void Step(unsigned byte) {
    unsigned kind = byte & 7;
    unsigned parameter = byte >> 4;
    std::string file = Target(byte & 8);
    Advance(1);
    switch (kind) {
    case 0:
    case 1: Store(CODES[byte >> 3 & 7]); break;
    case 2: OthersAppend(file, parameter); break;
    case 3:
        if (parameter < 12) ResentWrite(file, parameter);
        else CutBack(file, parameter == 15);
        break;
    case 4: Look(); break;
    case 5: HandEdit(file, parameter); break;
    case 6:
        if (parameter == 0) DAY++;
        else Advance(PAUSES_MS[parameter - 1]);
        break;
    default:
        ArmFailure(parameter);
        Trace(byte);
        return;
    }
    // A harness step changed the folder; the program's were checked.
    if (kind >= 2) FILES = Snapshot();
    Trace(byte);
    CheckWrittenLinesStand();
}

// What the account and the recordings hold goes with each input: libFuzzer
// runs an input again, and then scans the whole memory for leaks, whenever
// it ends with more allocations than it freed.
static void ReleaseAccount() {
    FILES.clear();
    CONFIRMED.clear();
    KEPT = Kept{};
    UNSURE = Unsure{};
    EDITED = EditInPlace{"", 0, 0};
    BY_HAND = std::string();
    ForgetScreen();
    ForgetSystemLog();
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
    // Each input starts in an empty folder with a station that has stored
    // nothing; only the input's steps run in the working folder.
    if (chdir(FOLDER.c_str()) != 0) Fail("cannot enter the working folder", FOLDER);
    EmptyFolder();
    Disarm();
    FreshStation();
    DAY = 0;
    ELAPSED_MS = 0;
    NOW_MS = FIRST_MS;
    MOVED = 0;
    LAST_GAP = 0;
    LAST_GAP_NEWEST = -2;
    CONFIRMED.clear();
    UNSURE.active = false;
    EDITED = EditInPlace{"", 0, 0};
    BY_HAND.clear();
    END_BEFORE_FOLLOWED = 0;
    FILES.clear();
    DATA = data;
    SIZE = size;
    AT = 0;
    while (AT < SIZE) Step(NextByte());
    EndOfInput();
    Trace(0);
    CheckWrittenLinesStand();
    ReleaseAccount();
    if (fchdir(STARTED_IN) != 0) Fail("cannot go back to the starting folder", "");
    return 0;
}
