#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "day_file.h"
#include "day_file_io.h"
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

// The station recipe's umask 002 lets the group's other account write it.
TEST_F(DayFileTest, NewFileIsCreatedWithTheUsersMode) {
    std::string name = TodaysName();
    const struct {
        mode_t umask;
        unsigned mode;
    } cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        mode_t saved = umask(c.umask);
        EXPECT_TRUE(Store("859"));
        umask(saved);
        EXPECT_EQ(std::filesystem::status(name).permissions(), std::filesystem::perms(c.mode))
            << std::oct << c.umask;
    }
}

// How many of this process's descriptors are open on the named file.
static int DescriptorsOn(const std::string& name) {
    std::string wanted = std::filesystem::absolute(name).string();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        ssize_t length = readlink(entry.path().c_str(), target, sizeof target);
        if (length > 0 && std::string(target, (size_t)length) == wanted) count++;
    }
    return count;
}

// Without waiting, as the next station tries it.
static bool AnotherWriterGetsTheLock(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool got = fcntl(fd, F_OFD_SETLK, &lock) == 0;
    close(fd);
    return got;
}

// Between entries no station waits on us: whatever the entry or the look
// did, the file is closed, and its lock gone with it.
TEST_F(DayFileTest, FileIsClosedAndFreeAfterEveryEntryAndLook) {
    std::string name = TodaysName();
    const struct {
        const char* what;
        std::function<void()> step;
    } cases[] = {
        {"stored entry", [&] { EXPECT_TRUE(Store("A1")); }},
        {"look with nothing to write again", [&] { EXPECT_FALSE(Look()); }},
        {"look that writes a line again",
         [&] {
             Put(name, "B1\r\nB2\r\nB3\r\n");
             EXPECT_TRUE(Look());
         }},
        {"entry refused while another holds the file",
         [&] {
             int other = LockAsAnotherWriter(name);
             EXPECT_FALSE(Store("A2"));
             close(other);
         }},
        {"look while another holds the file",
         [&] {
             int other = LockAsAnotherWriter(name);
             EXPECT_FALSE(Look());
             close(other);
         }},
        {"entry refused for a FIFO in the file's place",
         [&] {
             std::filesystem::remove(name);
             mkfifo(name.c_str(), 0666);
             EXPECT_FALSE(Store("A3"));
         }},
        {"look at a FIFO in the file's place", [&] { EXPECT_FALSE(Look()); }},
    };
    for (const auto& c : cases) {
        c.step();
        EXPECT_EQ(DescriptorsOn(name), 0) << c.what;
        EXPECT_TRUE(std::filesystem::is_fifo(name) || AnotherWriterGetsTheLock(name)) << c.what;
    }
}

// errno stays as an interrupted call left it while later calls succeed:
// the lock is tried again only when it failed.
TEST_F(DayFileTest, EntryAfterAnInterruptedCallIsStored) {
    std::string name = TodaysName();
    EXPECT_EXIT(
        {
            alarm(10);  // a lock tried for ever ends here
            errno = EINTR;
            exit(Store("859") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Contents(name), "859\r\n");
}

// A kernel older than statx, or a container whose filter refuses it,
// answers ENOSYS: the size comes from fstat there, and entries go on.
static bool WithoutStatx() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(DayFileTest, EntryIsStoredWhereStatxIsMissing) {
    std::string name = TodaysName();
    Put(name, "A1");
    EXPECT_EXIT(exit(!WithoutStatx() ? 77
                     : Store("859")  ? 0
                                     : 1),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Contents(name), "A1\r\n859\r\n");
}

// A station started with its standard input, output or error closed gets
// the day file on that number from the system: the screen would go into
// the file. The child's entry leaves the number closed.
TEST_F(DayFileTest, DayFileNeverTakesAStandardNumber) {
    std::string name = TodaysName();
    for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        EXPECT_EXIT(
            {
                close(standard);
                bool stored = Store("859");
                exit(stored && fcntl(standard, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << standard;
        EXPECT_EQ(Contents(name), "859\r\n") << standard;
        std::filesystem::remove(name);
    }
}

// Bytes left on the stack where the lock's description is built.
static void __attribute__((noinline)) LeaveGarbageOnTheStack() {
    volatile unsigned char garbage[16384];
    for (size_t i = 0; i < sizeof garbage; i++) garbage[i] = (unsigned char)(0xA5 ^ i);
}

// Whatever the stack held before, the lock of a station first in line is
// every byte the file can grow to and the places above them.
TEST_F(DayFileTest, LockCoversEveryByteOfTheFile) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    bool created = false;
    LeaveGarbageOnTheStack();
    ASSERT_EQ(OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, FIRST_IN_LINE, &created), OPENED);
    int other = open(name.c_str(), O_RDWR);
    struct flock held = {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(other, F_OFD_GETLK, &held), 0);
    close(other);
    CloseDayFile();
    EXPECT_EQ(held.l_type, F_WRLCK);
    EXPECT_EQ(held.l_start, 0);
    // The places too, so that a station waiting there finds us.
    EXPECT_EQ(held.l_len, PLACES + WAIT_PLACES);
}

static int NEIGHBOUR = -1;

// An open file description lock: it meets ours as another process's would.
void LockAsNeighbour(const std::string& name, bool exclusive, long long start, long long length) {
    NEIGHBOUR = open(name.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)start;
    lock.l_len = (off_t)length;
    EXPECT_EQ(fcntl(NEIGHBOUR, F_OFD_SETLK, &lock), 0);
}

void LetNeighbourGo() {
    close(NEIGHBOUR);
    NEIGHBOUR = -1;
}

bool NeighbourGets(const std::string& name, long long place) {
    int fd = open(name.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)place;
    lock.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
    close(fd);
    return lock.l_type == F_UNLCK;
}

// A file moved away while the station waited on it gets no entry: the
// name's new file does.
TEST_F(DayFileTest, FileMovedAwayDuringTheWaitIsLeft) {
    std::string name = HeldByANeighbour();
    ASSERT_EQ(rename(name.c_str(), "moved.txt"), 0);
    Put(name, "2\r\n");
    LetNeighbourGo();
    EXPECT_EQ(LockAfterWait(TextOf(name), 0), NOT_FOUND);
    EXPECT_EQ(DescriptorsOn("moved.txt"), 0);
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "2\r\n859\r\n");
    EXPECT_EQ(Contents("moved.txt"), "1\r\n");
}
