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

// Opens the named file in the working directory, or makes it where it does
// not exist (CREATE_NEW_FILE: ALREADY_EXISTS where it does), and locks it
// whole with the lock every station takes, so that others may read it but
// no station writes it meanwhile. *created tells whether it was made here,
// also when it then could not be locked.
OpenResult OpenDayFile(const Text& name, OpenHow how, bool* created);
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
void CloseDayFile();

#endif
