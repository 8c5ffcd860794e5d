// The clock the unit tests link in place of the platform's: it stands
// still until a test moves it, and a sleep moves it by its length.
#ifndef SCANLOG_TEST_CLOCK_H
#define SCANLOG_TEST_CLOCK_H

// 5 March 2014, 10:15:03, as after every reset.
void ResetTestClock();
void SetTestDate(int year, int month, int day);
void SetTestTime(int hour, int minute, int second);
// The monotonic clock only; the time of day stands.
void AdvanceTestClock(unsigned milliseconds);
// How long the code under test slept since the reset.
unsigned TestClockSlept();
// Until the next reset, a sleep moves the clock without waiting: for
// rules that no other thread takes part in.
void SleepOnTheClockOnly();

#endif
