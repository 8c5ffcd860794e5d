#include "test_clock.h"

#include <chrono>
#include <thread>

#include "clock_fields.h"
#include "clock_io.h"

struct TestClock {
    int year, month, day, hour, minute, second;
    unsigned milliseconds;
    unsigned slept;
    bool sleeps_on_clock_only;
};

static TestClock CLOCK = {2014, 3, 5, 10, 15, 3, 1000, 0, false};

void ResetTestClock() { CLOCK = {2014, 3, 5, 10, 15, 3, 1000, 0, false}; }

void SleepOnTheClockOnly() { CLOCK.sleeps_on_clock_only = true; }

void SetTestDate(int year, int month, int day) {
    CLOCK.year = year;
    CLOCK.month = month;
    CLOCK.day = day;
}

void SetTestTime(int hour, int minute, int second) {
    CLOCK.hour = hour;
    CLOCK.minute = minute;
    CLOCK.second = second;
}

void AdvanceTestClock(unsigned milliseconds) { CLOCK.milliseconds += milliseconds; }

unsigned TestClockSlept() { return CLOCK.slept; }

void ReadTime() {
    RR = (uint16_t)CLOCK.hour;
    MM = (uint16_t)CLOCK.minute;
    DD = (uint16_t)CLOCK.second;
    DT = 0;
}

void ReadDate() {
    RR = (uint16_t)CLOCK.year;
    MM = (uint16_t)CLOCK.month;
    DD = (uint16_t)CLOCK.day;
    DT = 3;
}

unsigned MillisecondsNow() { return CLOCK.milliseconds; }

// The sleep is real too, so that another thread that lets go of a lock
// meanwhile is met as a station would meet it.
void SleepMilliseconds(int milliseconds) {
    if (!CLOCK.sleeps_on_clock_only)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    CLOCK.milliseconds += (unsigned)milliseconds;
    CLOCK.slept += (unsigned)milliseconds;
}
