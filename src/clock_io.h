// The clocks the program reads, one platform file each; the unit tests link
// a clock of their own in their place (tests/test_clock.cpp), so no rule
// that waits or ages is tested against the live clock.
#ifndef SCANLOG_CLOCK_IO_H
#define SCANLOG_CLOCK_IO_H

// The local time of day and date, into the clock fields of clock_fields.h:
// each call is a fresh query.
void ReadTime();
void ReadDate();

// A millisecond count for timing a wait: only differences mean anything,
// and they stay right across its wrap.
unsigned MillisecondsNow();
void SleepMilliseconds(int milliseconds);
// What is left of a wait of `wait_ms` begun at `start`: 0 once it is over.
inline unsigned MillisecondsLeft(unsigned start, int wait_ms) {
    unsigned passed = MillisecondsNow() - start;
    return passed >= (unsigned)wait_ms ? 0 : (unsigned)wait_ms - passed;
}

#endif
