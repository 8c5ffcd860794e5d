// A fresh working folder for each day file test.
#ifndef SCANLOG_DAY_FILE_TEST_H
#define SCANLOG_DAY_FILE_TEST_H

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "day_file.h"
#include "test_text.h"
#include "text.h"

class DayFileTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Today's file name, as the program builds it.
    std::string TodaysName();
    std::string Contents(const std::string& name);
    void Put(const std::string& name, const std::string& bytes);
    // An entry and a look, their reports shown as the capture loop shows
    // them: true when the entry is stored, when the look showed a line.
    bool Store(const std::string& entry);
    bool Look();
    // A station that has stored nothing yet, and a file of its own.
    void ForgetEarlierEntries();
    // Today's file, held by a neighbour that writes, found held by a
    // station that takes its turns behind waiting ones; its name.
    std::string HeldByANeighbour();

    std::filesystem::path previous_folder;
    std::filesystem::path folder;
    DayFileReport report;  // the last one
};

// The day file state of the station under test: megabytes, so not on the
// stack of a test.
DayFile& Day();

// Another station's lock over one range (length 0: to any end), held
// until LetNeighbourGo, and whether another station could take one byte
// for itself now: each platform's test file has them.
void LockAsNeighbour(const std::string& name, bool exclusive, long long start, long long length);
void LetNeighbourGo();
bool NeighbourGets(const std::string& name, long long place);

#endif
