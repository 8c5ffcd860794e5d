// What the day file needs of the file system, for the one day file that is
// open while an entry is stored or looked at. Each platform file holds the
// channel and keeps to the platform's rules for opening, locking and
// flushing; what to write where, and what to undo, is decided above it.
#ifndef SCANLOG_DAY_FILE_IO_H
#define SCANLOG_DAY_FILE_IO_H

#include "text.h"

enum OpenResult { OPENED, HELD_BY_ANOTHER_WRITER, CANNOT_OPEN, NOT_FOUND, ALREADY_EXISTS };
enum OpenHow { OPEN_EXISTING_FILE, CREATE_NEW_FILE };

// Which file is open: another file put in the name's place differs.
struct FileIdentity {
    unsigned long long volume;
    unsigned long long index;
};

// Why the latest call above failed, as the system said it: what it was
// doing (open, lock, size, read, write, flush, flush folder, cut) and its
// error (errno, or GetLastError on Windows). A result that is an answer
// (NOT_FOUND, ALREADY_EXISTS, a short read) is no failure.
struct FailureCause {
    const char* call;  // nullptr: none since it was forgotten
    unsigned error;
};
FailureCause LatestFailure();
void ForgetFailure();

// A station's place in line while it waits for the lock, 0 the last: each
// waiting station holds a shared lock on the byte of each place it took,
// above the file's bytes, which the server keeps for the others to see.
// Before it tries the lock it asks whether anyone holds a place ahead of
// its own, so it gets the file only when nobody ahead waits still.
const int WAIT_PLACES = 256;
// A station that asks nobody: ahead of every place. Its open locks the
// places with the file's bytes, so that it finds any waiting station as a
// holder; its try after a wait locks the bytes alone.
const int FIRST_IN_LINE = WAIT_PLACES;
// The file's bytes end far below this: the lock a writer holds never
// covers the places.
const long long PLACES = 1LL << 62;
// Places further ahead lie nearer the file's bytes.
inline long long PlaceByte(int place) { return PLACES + (WAIT_PLACES - 1 - place); }

// Opens the named file in the working directory, or makes it where it does
// not exist (CREATE_NEW_FILE: ALREADY_EXISTS where it does), and locks it
// with the lock every station takes, so that others may read it but no
// station writes it meanwhile; it counts as held too while a station waits
// ahead of `place`. *created tells whether it was made here,
// also when it then could not be locked. After HELD_BY_ANOTHER_WRITER the
// station waits in line by LockAfterWait until CloseDayFile, which gives
// its place up.
OpenResult OpenDayFile(const Text& name, OpenHow how, int place, bool* created);
// Takes the station's place, then tries the lock again from there;
// FIRST_IN_LINE takes none and asks nobody.
// NOT_FOUND, nothing open, when the file must be opened anew by its name.
OpenResult LockAfterWait(const Text& name, int place);
// Opens an existing day file only to read it, with no lock, and keeps no
// other station from writing meanwhile. NOT_FOUND when it is gone.
OpenResult OpenDayFileToLook(const Text& name);
bool DayFileIdentity(FileIdentity* identity);
// The size as the file's server has it now, not as a cache remembers it.
bool DayFileSize(long long* size);
// Up to `count` bytes at `offset`: how many there were before the file's
// end, or -1 when it could not be read.
int ReadDayFile(long long offset, char* bytes, int count);
// All `count` bytes at `offset`, or false; *taken counts the bytes the
// file took, a failed write included.
bool WriteDayFile(long long offset, const char* bytes, int count, int* taken);
// Down to the disk; the folder too when the file was just created.
bool FlushToDisk(bool created);
// Back to `size` bytes, flushed; false when that may not have happened.
bool CutDayFile(long long size);
// Also after an open that found the file held; nothing when none is open.
void CloseDayFile();

#endif
