// Day files in memory behind the day file's platform calls, for the unit
// tests of its rules: any call can be made to fail, or to claim what it did
// not do, at the moment a test picks.
#ifndef SCANLOG_MEMORY_DAY_FILE_H
#define SCANLOG_MEMORY_DAY_FILE_H

#include <string>
#include <vector>

enum IoCall { IO_OPEN, IO_SIZE, IO_READ, IO_WRITE, IO_FLUSH, IO_CUT, IO_CALLS };

enum FaultKind {
    FAILS,        // the call reports a failure and does nothing
    CLAIMS_MORE,  // a write stores nothing and reports `bytes` taken
    READS_SHORT,  // a read gives `bytes` fewer than there are
    HOLDS_LOCK,   // an open finds another station holding the lock
    // A flush fails, and another station whose lock was lost has written
    // a line after ours meanwhile.
    OTHERS_APPEND,
    // A size asked finds the file cut back to `bytes`, as another station
    // taking back its write leaves it.
    CUTS_BACK,
    // A write stores its first `bytes` and fails, while the size counts the
    // whole write in until the file is cut: a full share's client does so.
    WRITES_PART,
    SLOW_WRITE,  // a write takes `bytes` ms of the test clock
    // The same, and meanwhile another station, no longer kept out by our
    // lock, stores "B1\r\nB2\r\n" at the end: the write lands at its old
    // offset, over their lines, as a hard mount's resend does.
    LATE_WRITE,
    // The same, but before the other station stores its lines, the file's
    // first line is deleted by hand, the file saved in place: the write
    // lands at its offset from before the edit.
    LATE_WRITE_AFTER_EDIT,
};

void ResetMemoryFiles();
void PutMemoryFile(const std::string& name, const std::string& bytes);
// Another file put in the name's place, as an editor that saves anew does.
void ReplaceMemoryFile(const std::string& name, const std::string& bytes);
void RemoveMemoryFile(const std::string& name);
std::string MemoryFile(const std::string& name);
bool MemoryFileExists(const std::string& name);

// The `nth` call of that kind from now on (1 is the next) meets the fault,
// and so does each one after it for `times` calls in all (0: for ever).
void Fault(IoCall call, int nth, FaultKind kind, int times = 1, int bytes = 0);
void ClearFaults();
int CallsMade(IoCall call);
int LockedOpens();
// Flushes that took the folder, for the name of a file just made, with them.
int FolderFlushes();
// Opens that counted a waiting neighbour as a holder.
int OpensBehindWaiters();
// The place in line of each try after a wait.
const std::vector<int>& WaitPlaces();
// How long each lock request takes, on the test clock.
void SetLockCost(unsigned milliseconds);
// A file is open, and whether it is locked.
bool MemoryFileOpen();
bool MemoryFileLocked();

#endif
