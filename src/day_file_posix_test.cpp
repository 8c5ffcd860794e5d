#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "day_file.h"
#include "day_file_test.h"
#include "recording_console.h"

// Another copy of the program holds the lock for as long as it writes. An
// open file description lock conflicts with the program's fcntl lock even
// inside this one process, where two plain fcntl locks would not.
static int LockAsAnotherWriter(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT, 0666);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLKW, &lock);
    return fd;
}

// Whatever stands in the day file's place, the entry ends in "nalze
// zalozit!" at once, and nothing outside the folder receives a code.
TEST_F(DayFileTest, OnlyARegularFileOfThatNameIsWritten) {
    std::string name = TodaysName();
    Put("elsewhere.txt", "mine\n");
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"dangling link", [&] { EXPECT_EQ(symlink("missing.txt", name.c_str()), 0); }},
        {"link into a missing folder",
         [&] { EXPECT_EQ(symlink("no/such/folder.txt", name.c_str()), 0); }},
        {"link to another file", [&] { EXPECT_EQ(symlink("elsewhere.txt", name.c_str()), 0); }},
        {"FIFO", [&] { mkfifo(name.c_str(), 0666); }},
        {"folder", [&] { mkdir(name.c_str(), 0777); }},
    };
    for (const auto& c : cases) {
        c.make();
        ForgetScreen();
        EXPECT_FALSE(Store("859")) << c.what;
        EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nalze zalozit!\r\n") << c.what;
        EXPECT_EQ(Contents("elsewhere.txt"), "mine\n") << c.what;
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
    }
    // The entry after is tried afresh.
    ForgetScreen();
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "859\r\n");
}

TEST_F(DayFileTest, FolderReachedThroughALinkIsUsed) {
    std::filesystem::create_directory("real");
    std::filesystem::create_directory_symlink("real", "linked");
    std::filesystem::current_path("linked");
    std::string name = TodaysName();
    EXPECT_TRUE(Store("859"));
    std::filesystem::current_path(folder);
    EXPECT_EQ(Contents("real/" + name), "859\r\n");
}

TEST_F(DayFileTest, FileLockedByAnotherCopyIsReportedAfterWaiting) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    int other = LockAsAnotherWriter(name);
    EXPECT_FALSE(Store("859"));
    close(other);
    EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nalze zalozit!\r\n");
    EXPECT_EQ(RecordedAlerts(), 1);
    EXPECT_EQ(Contents(name), "1\r\n");
}

TEST_F(DayFileTest, MomentaryLockIsWaitedFor) {
    std::string name = TodaysName();
    int other = LockAsAnotherWriter(name);
    std::thread release([other] {
        usleep(60 * 1000);
        close(other);
    });
    bool stored = Store("859");
    release.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(Contents(name), "859\r\n");
}

// A file size limit cuts the write short after some bytes went in, as a
// full disk does, and works for root too.
TEST_F(DayFileTest, FailedWriteLeavesNoPartialEntry) {
    std::string name = TodaysName();
    Put(name, "first");
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = 9;  // room for the line end and two bytes of the entry
    setrlimit(RLIMIT_FSIZE, &tight);
    bool stored = Store("859");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_FALSE(stored);
    EXPECT_EQ(Contents(name), "first");
    EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nelze zapsat!\r\n");
    EXPECT_EQ(RecordedAlerts(), 1);

    ForgetScreen();
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "first\r\n859\r\n");
}

TEST_F(DayFileTest, NewFileIsCreatedWithTheUsersMode) {
    std::string name = TodaysName();
    mode_t saved = umask(022);
    EXPECT_TRUE(Store("859"));
    umask(saved);
    EXPECT_EQ(std::filesystem::status(name).permissions(),
              std::filesystem::perms(0644));
}
