// The platform's clocks themselves, in a test program of their own: every
// other unit test runs on the test clock.
#include "clock_io.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "clock_fields.h"

static std::string LocalDate() {
    std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return date;
}

static std::string ReadDateFields() {
    ReadDate();
    char date[32];
    snprintf(date, sizeof date, "%04d-%02d-%02d", RR, MM, DD);
    return date;
}

TEST(ClockReadings, AreTheLocalDateAndTimeWithinTheirRanges) {
    std::string before = LocalDate();
    std::string read = ReadDateFields();
    std::string after = LocalDate();
    EXPECT_TRUE(read == before || read == after) << read;
    EXPECT_LE(DT, 6);
    ReadTime();
    EXPECT_LE(RR, 23);
    EXPECT_LE(MM, 59);
    EXPECT_LE(DD, 60);
    EXPECT_LE(DT, 99);
}

// POSIX's sleep lasts at least what is asked. Windows' Sleep ends on a tick
// of its clock (15.6 ms) and may end up to one tick early, and
// GetTickCount moves by whole ticks: the count may fall two ticks short.
// The build says the platform's tick in CLOCK_TICK_MS.
TEST(MonotonicClock, CountsTheSleep) {
    const unsigned asked = 100;
    unsigned before = MillisecondsNow();
    SleepMilliseconds((int)asked);
    unsigned slept = MillisecondsNow() - before;
    EXPECT_GE(slept, asked - 2 * CLOCK_TICK_MS);
    EXPECT_LT(slept, 10000u);
}
