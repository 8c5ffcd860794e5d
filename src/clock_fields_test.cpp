#include "clock_fields.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "day_file.h"

static std::string Shown(const Text& text) { return std::string(text.bytes, (size_t)text.length); }

TEST(TwoDigitField, PadsOneDigitAndCutsNothing) {
    const struct {
        uint16_t value;
        const char* text;
    } cases[] = {
        {0, "00"}, {9, "09"}, {10, "10"}, {59, "59"}, {100, "100"}, {2014, "2014"}, {65535, "65535"},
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

static std::string LocalDateName() {
    std::time_t now = std::time(nullptr);
    char name[32];
    std::strftime(name, sizeof name, "%d-%m-%Y.txt", std::localtime(&now));
    return name;
}

// Day first, then month, then the year, all from the local clock.
TEST(DayFileName, IsTodaysLocalDate) {
    std::string before = LocalDateName();
    BuildFileName();
    std::string after = LocalDateName();
    std::string built = Shown(NAZEV);
    EXPECT_TRUE(built == before || built == after) << built;
}

TEST(ClockReadings, FillTheFieldsWithinTheirRanges) {
    ReadTime();
    EXPECT_LE(RR, 23);
    EXPECT_LE(MM, 59);
    EXPECT_LE(DD, 60);
    EXPECT_LE(DT, 99);
    ReadDate();
    EXPECT_GE(RR, 2000);
    EXPECT_GE(MM, 1);
    EXPECT_LE(MM, 12);
    EXPECT_GE(DD, 1);
    EXPECT_LE(DD, 31);
    EXPECT_LE(DT, 6);
}
