#include "checked_append.h"

#include <string.h>

#include "clock_io.h"

enum TakeBackResult { TAKEN_BACK, LEFT_STANDING, UNREAD };

// Each byte is ours where it stands, or a zero: what a write that claimed
// more than it stored leaves, and no line anyone would write.
static bool OursOrZeros(const char* found, int count, const Append& append) {
    for (int i = 0; i < count; i++)
        if (found[i] != append.bytes[i] && found[i] != '\0') return false;
    return true;
}

// Only bytes that cannot be another station's are cut: where the file holds
// other bytes, or goes on past ours, the lock did not keep another station
// out, and what stands there is theirs. What reads back is what is there:
// a full share's client can count a failed write whole into the size while
// the server kept only a part, and a read that ends short has met the
// file's true end, so all before it is ours.
static TakeBackResult TakeBack(const Append& append, char* found) {
    long long size;
    if (!DayFileSize(&size)) return UNREAD;
    if (size <= append.offset) return TAKEN_BACK;
    int got = ReadDayFile(append.offset, found, append.count + 1);
    if (got < 0) return UNREAD;
    if (!OursOrZeros(found, got < append.count ? got : append.count, append)) return TAKEN_BACK;
    if (got > append.count) return LEFT_STANDING;
    return CutDayFile(append.offset) ? TAKEN_BACK : UNREAD;
}

// One byte more than ours is read back, as a sign of others' lines after
// it, for the cost of none: how many bytes there were, or -1 when ours do
// not read back.
static int ReadBack(const Append& append, char* found) {
    int got = ReadDayFile(append.offset, found, append.count + 1);
    bool ours = got >= append.count && memcmp(found, append.bytes, (size_t)append.count) == 0;
    return ours ? got : -1;
}

// A client's cache may not hold yet what others wrote: only the server's
// size tells, and it is asked when there is a reason.
static long long BytesAfter(const Append& append, int read_back, unsigned took_ms) {
    bool reached_past = read_back > append.count;
    if (!reached_past && took_ms < LOCK_TRUSTED_MS) return 0;
    long long size;
    if (!DayFileSize(&size)) return reached_past ? 1 : 0;
    long long end = append.offset + append.count;
    return size > end ? size - end : 0;
}

WriteResult WriteAppend(const Append& append, bool flush_folder, char scratch[APPEND_CAPACITY + 1],
                        WriteCheck* check) {
    unsigned started = MillisecondsNow();
    int taken = 0;
    int read_back = -1;
    if (WriteDayFile(append.offset, append.bytes, append.count, &taken) &&
        FlushToDisk(flush_folder))
        read_back = ReadBack(append, scratch);
    check->took_ms = MillisecondsNow() - started;
    check->bytes_after = 0;
    if (read_back < 0) return TakeBack(append, scratch) == TAKEN_BACK ? NOT_WRITTEN : MAYBE_WRITTEN;
    check->bytes_after = BytesAfter(append, read_back, check->took_ms);
    return WRITTEN;
}

SettleResult SettleUnsureWrite(const UnsureWrite& unsure, const Text& file,
                               const FileIdentity& identity, long long size, bool flush_folder,
                               char scratch[APPEND_CAPACITY + 1]) {
    bool same_file = SameText(unsure.file, file) && unsure.identity.volume == identity.volume &&
                     unsure.identity.index == identity.index;
    if (!same_file) return FOUND_GONE;
    const Append& append = unsure.append;
    if (size >= append.offset + append.count) {
        int got = ReadDayFile(append.offset, scratch, append.count);
        if (got < 0) return NOT_SETTLED;
        // What stands there counts once it is on the disk.
        if (got == append.count && memcmp(scratch, append.bytes, (size_t)got) == 0)
            return FlushToDisk(flush_folder) ? FOUND_STORED : NOT_SETTLED;
    }
    // A part of it, or zeros in its place, would stay a torn line. Where
    // other lines follow it, it cannot go without theirs. Gone counts once
    // that is on the disk: a cut whose flush failed comes back with a power
    // cut, and the rescan would then stand twice.
    if (TakeBack(append, scratch) == UNREAD || !FlushToDisk(false)) return NOT_SETTLED;
    return FOUND_GONE;
}
