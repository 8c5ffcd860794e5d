#include "clock_fields.h"

#include <string>

#include <gtest/gtest.h>

#include "day_file.h"
#include "test_clock.h"
#include "test_text.h"

TEST(TwoDigitField, PadsOneDigitAndCutsNothing) {
    const struct {
        uint16_t value;
        const char* text;
    } cases[] = {
        {0, "00"},    {9, "09"},      {10, "10"},       {59, "59"},
        {100, "100"}, {2014, "2014"}, {65535, "65535"},
    };
    for (const auto& c : cases) {
        TwoDigitField(c.value);
        EXPECT_EQ(Shown(PRAC), c.text) << c.value;
    }
}

TEST(DecimalField, WritesTheYearWhole) {
    const struct {
        uint16_t value;
        const char* text;
    } cases[] = {{2014, "2014"}, {999, "999"}, {5, "5"}, {0, "0"}};
    for (const auto& c : cases) {
        DecimalField(c.value);
        EXPECT_EQ(Shown(PRAC), c.text) << c.value;
    }
}

// Day first, then month, then the year.
TEST(DayFileName, IsTheDateDayFirst) {
    const struct {
        int year, month, day;
        const char* name;
    } cases[] = {{2014, 3, 5, "05-03-2014.txt"},
                 {2026, 1, 1, "01-01-2026.txt"},
                 {2026, 12, 31, "31-12-2026.txt"},
                 {999, 10, 10, "10-10-999.txt"}};
    static DayFile day;
    for (const auto& c : cases) {
        SetTestDate(c.year, c.month, c.day);
        BuildFileName(day);
        EXPECT_EQ(Shown(day.NAZEV), c.name);
    }
    ResetTestClock();
}

TEST(TimeStamp, IsHoursMinutesSecondsInTwoDigits) {
    const struct {
        int hour, minute, second;
        const char* stamp;
    } cases[] = {{0, 0, 0, "00:00:00"}, {9, 5, 7, "09:05:07"}, {23, 59, 59, "23:59:59"}};
    for (const auto& c : cases) {
        SetTestTime(c.hour, c.minute, c.second);
        Text stamp;
        BuildTimeStamp(stamp);
        EXPECT_EQ(Shown(stamp), c.stamp);
    }
    ResetTestClock();
}
