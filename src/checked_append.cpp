#include "checked_append.h"

#include <string.h>

#include "clock_io.h"

// SEALED: a part of ours stands, closed by another station's line end (an
// entry after a file that lacks one adds it): no cut can take it alone.
enum TakeBackResult { TAKEN_BACK, LEFT_STANDING, SEALED, UNREAD };

// How many of the first bytes are ours where they stand, or zeros: what a
// write that claimed more than it stored leaves, and no line anyone would
// write.
static int OursOrZeros(const char* found, int count, const Append& append) {
    int i = 0;
    while (i < count && (found[i] == append.bytes[i] || found[i] == '\0')) i++;
    return i;
}

static bool PartSealed(const char* found, int got, int ours) {
    return ours > 0 && ours + 1 < got && found[ours] == '\r' && found[ours + 1] == '\n';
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
    int compared = got < append.count ? got : append.count;
    int ours = OursOrZeros(found, compared, append);
    if (ours < compared) return PartSealed(found, got, ours) ? SEALED : TAKEN_BACK;
    if (got > append.count) return LEFT_STANDING;
    return CutDayFile(append.offset) ? TAKEN_BACK : UNREAD;
}

static bool ReadsBackAs(const Append& append, char* found) {
    return ReadDayFile(append.offset, found, append.count) == append.count &&
           memcmp(found, append.bytes, (size_t)append.count) == 0;
}

// Asked of the server only after a write that outlived a lock's trust: at
// every entry the size would cost a round trip on a share. A read-back of
// a byte more would cost a second read at every entry, the one that finds
// the end.
static long long BytesAfter(const Append& append, unsigned took_ms) {
    long long size;
    if (took_ms < LOCK_TRUSTED_MS || !DayFileSize(&size)) return 0;
    long long end = append.offset + append.count;
    return size > end ? size - end : 0;
}

WriteResult WriteAppend(const Append& append, bool flush_folder, char scratch[APPEND_CAPACITY + 1],
                        WriteCheck* check) {
    unsigned started = MillisecondsNow();
    int taken = 0;
    bool stands = WriteDayFile(append.offset, append.bytes, append.count, &taken) &&
                  FlushToDisk(flush_folder) && ReadsBackAs(append, scratch);
    check->took_ms = MillisecondsNow() - started;
    check->bytes_after = 0;
    if (!stands) return TakeBack(append, scratch) == TAKEN_BACK ? NOT_WRITTEN : MAYBE_WRITTEN;
    check->bytes_after = BytesAfter(append, check->took_ms);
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
    // other lines follow it, it cannot go without theirs: it is told, as is
    // a part sealed under the write's own lock, which did not keep the
    // others out. Gone counts once that is on the disk: a cut whose flush
    // failed comes back with a power cut, and the rescan would then stand
    // twice.
    TakeBackResult taken_back = TakeBack(append, scratch);
    if (taken_back == UNREAD || !FlushToDisk(false)) return NOT_SETTLED;
    return taken_back == TAKEN_BACK ? FOUND_GONE : FOUND_TORN;
}
