// What the day file needs of the file system, for the one day file that is
// open while an entry is stored. Each platform file holds the channel.
#ifndef SCANLOG_DAY_FILE_IO_H
#define SCANLOG_DAY_FILE_IO_H

#include "text.h"

enum OpenResult { OPENED, HELD_BY_ANOTHER_WRITER, CANNOT_OPEN };

// Opens the named file in the working directory for appending, creating it
// when missing, so that others may read it but not write it meanwhile.
OpenResult OpenDayFile(const Text& name, bool* created);
// Size of the open file and its last byte (-1 when it is empty); the next
// write goes at that end.
bool ReadFileEnd(long long* size, int* last_byte);
// All bytes at the end found by ReadFileEnd, or false.
bool WriteDayFile(const char* bytes, int count);
// Down to the disk; the folder too when the file was just created.
bool FlushToDisk(bool created);
// The `count` bytes where the last write put them, or false.
bool ReadBack(char* bytes, int count);
// Back to `size` bytes after a failed write, so no partial entry remains.
void CutBack(long long size);
void CloseDayFile();

void SleepMilliseconds(int milliseconds);
// A millisecond count for timing a wait: only differences mean anything,
// and they stay right across its wrap.
unsigned MillisecondsNow();

#endif
