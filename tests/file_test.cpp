// Sequential file access: open and create, the three reads and three writes
// with their translations, the handle table, and what failures leave behind.
#include "support/host.h"

#include "core/file_cmds.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

extern "C" void UVNTEP(int32_t, unsigned char *);

using namespace zt;

namespace {

constexpr uint16_t kNoHandle = 0xFFF7;
constexpr uint16_t kNotOpened = 0xFFE3;
// Room for the largest read of any entry point, and a little beyond it to
// see that nothing past the read is written.
constexpr size_t kBlockSize = 4 + 2 + 16000 + 64;

class Files : public LibTest {
protected:
    void Put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(root.file(name), std::ios::binary) << bytes;
    }

    static uint16_t Open(const std::string &path, uint16_t cmd = kCmdFileOpen,
                         std::string *after = nullptr)
    {
        Block b(cmd, kBlockSize);
        memcpy(b.data() + 2, path.c_str(), path.size() + 1);
        const uint16_t r = Call(b);
        if (after)
            *after = reinterpret_cast<const char *>(b.data() + 2);
        return r;
    }
    static uint16_t Create(const std::string &path) { return Open(path, kCmdFileOpenWrite); }

    struct Got {
        uint16_t result;
        std::string bytes; // the first `result` bytes of buf
    };
    // Reads once; buf is prefilled with 0xEE to see what the read wrote.
    static Got Read(uint16_t h, uint16_t cmd = kCmdFileReadX, bool mentor = false,
                    size_t *touched = nullptr)
    {
        Block b(cmd, kBlockSize);
        b.put16(4, h);
        memset(b.data() + 2, 0xEE, kBlockSize - 6);
        Got g;
        g.result = Call(b, mentor);
        const uint8_t *buf = b.data() + 2;
        const size_t n = g.result < 60000 ? g.result : 0;
        g.bytes.assign(reinterpret_cast<const char *>(buf), n);
        if (touched) {
            size_t last = kBlockSize - 6;
            while (last > 0 && buf[last - 1] == 0xEE)
                last--;
            *touched = last;
        }
        return g;
    }
    static uint16_t Write(uint16_t h, const std::string &bytes, uint16_t cmd = kCmdFileWriteX)
    {
        Block b(cmd, kBlockSize);
        b.put16(4, h);
        b.put16(6, static_cast<uint16_t>(bytes.size()));
        memcpy(b.data() + 4, bytes.data(), bytes.size());
        return Call(b);
    }
    static uint16_t Close(uint16_t h)
    {
        Block b(kCmdFileClose);
        b.put16(4, h);
        return Call(b);
    }
};

// How many descriptors of this process refer to the file at `path`.
int OpenCount(const std::string &path)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path)
            n++;
    }
    closedir(d);
    return n;
}

std::string Bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int c : v)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST_F(Files, ReadTranslations)
{
    struct Case {
        uint16_t cmd;
        std::string file, delivered;
    } cases[] = {
        {kCmdFileRead, Bytes({0x41, 0xFF, 0x42}), Bytes({0x41, 0x7F, 0x42})},
        {kCmdFileRead, "AB\r\nC\xFE", "AB\r\nC\xFE"},
        {kCmdFileReadA, "AB\r\nC", Bytes({'A', 'B', 0xFE, 'C'})},
        {kCmdFileReadA, "x\ny\r\r\xFF", Bytes({'x', 0xFE, 'y', 0x7F})},
        {kCmdFileReadX, Bytes({0xFF, 0x0D, 0x0A, 0xFE, 0x00}), Bytes({0xFF, 0x0D, 0x0A, 0xFE, 0x00})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        Put("f", c.file);
        const uint16_t h = Open("\\f");
        ASSERT_EQ(h, 0);
        Got g = Read(h, c.cmd);
        EXPECT_EQ(g.result, c.delivered.size());
        EXPECT_EQ(g.bytes, c.delivered);
        EXPECT_EQ(Read(h, c.cmd).result, 0);
        Close(h);
    }
}

TEST_F(Files, WriteTranslations)
{
    struct Case {
        uint16_t cmd;
        std::string sent, file;
    } cases[] = {
        {kCmdFileWrite, Bytes({'A', 0xFE, 0xFF, 0x00, '\n'}), Bytes({'A', 0xFE, 0xFF, 0x00, '\n'})},
        {kCmdFileWriteA, Bytes({'A', 'B', 0xFE, 'C'}), "AB\n\rC"},
        {kCmdFileWriteA, Bytes({0xFE, 0xFE, 0xFF}), Bytes({'\n', '\r', '\n', '\r', 0xFF})},
        {kCmdFileWriteX, Bytes({'A', 'B', 0xFE, 'C', 0xFF}), Bytes({'A', 'B', 0xFE, 'C', 0xFF})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        const uint16_t h = Create("\\out");
        ASSERT_EQ(h, 0);
        EXPECT_EQ(Write(h, c.sent, c.cmd), c.file.size());
        EXPECT_EQ(Close(h), 0);
        EXPECT_EQ(FileRead(root.file("out")), c.file);
    }
}

TEST_F(Files, ReadSizeFollowsTheEntryPoint)
{
    Put("big", std::string(3000, 'a'));
    uint16_t h = Open("\\big");
    size_t touched;
    EXPECT_EQ(Read(h, kCmdFileReadX, true, &touched).result, 1950);
    EXPECT_EQ(touched, 1950u);
    EXPECT_EQ(Read(h, kCmdFileReadX, true).result, 1050);
    EXPECT_EQ(Read(h, kCmdFileReadX, true).result, 0);
    Close(h);

    h = Open("\\big");
    EXPECT_EQ(Read(h).result, 3000);
    EXPECT_EQ(Read(h).result, 0);
    Close(h);

    Put("bigger", std::string(20000, 'b'));
    h = Open("\\bigger");
    EXPECT_EQ(Read(h, kCmdFileRead, false, &touched).result, 16000);
    EXPECT_EQ(touched, 16000u);
    EXPECT_EQ(Read(h, kCmdFileReadA).result, 4000);
    EXPECT_EQ(Read(h).result, 0);
}

TEST_F(Files, EndOfFileLeavesTheHandleOpen)
{
    Put("grow", "one");
    const uint16_t h = Open("\\grow");
    EXPECT_EQ(Read(h).bytes, "one");
    EXPECT_EQ(Read(h).result, 0);
    std::ofstream(root.file("grow"), std::ios::app) << "two";
    EXPECT_EQ(Read(h).bytes, "two");
}

TEST_F(Files, TextReadNeverTakesCarriageReturnsForTheEnd)
{
    // A whole chunk of carriage returns translates to nothing; the read
    // goes on to the data behind it instead of answering 0.
    Put("crs", std::string(1950, '\r') + "\r\nX");
    const uint16_t h = Open("\\crs");
    Got g = Read(h, kCmdFileReadA, true);
    EXPECT_EQ(g.bytes, Bytes({0xFE, 'X'}));
    EXPECT_EQ(Read(h, kCmdFileReadA, true).result, 0);

    Put("onlycr", "\r\r");
    const uint16_t h2 = Open("\\onlycr");
    EXPECT_EQ(Read(h2, kCmdFileReadA).result, 0);
}

TEST_F(Files, ReadOpenRefusesDotDot)
{
    Put("a..b", "x");
    for (const char *path : {"..\\x", "a..b", "\\a..b", "/sub/../a..b", "\\..."}) {
        SCOPED_TRACE(path);
        std::string after;
        EXPECT_EQ(Open(path, kCmdFileOpen, &after), kNotOpened);
        EXPECT_EQ(after, path); // untouched, slashes included
    }
    // Creating such a name is attempted.
    const uint16_t h = Create("\\c..d");
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(FileExists(root.file("c..d")));
}

TEST_F(Files, SlashAndBackslashNameTheSameFile)
{
    mkdir(root.file("dir").c_str(), 0777);
    const uint16_t w = Create("/dir/same.txt");
    std::string after;
    EXPECT_EQ(Write(w, "written"), 7);
    Close(w);
    EXPECT_EQ(FileRead(root.file("dir/same.txt")), "written");
    for (const char *path : {"\\dir\\same.txt", "/dir/same.txt", "c:\\dir/same.txt", "D:/dir\\same.txt"}) {
        SCOPED_TRACE(path);
        const uint16_t h = Open(path, kCmdFileOpen, &after);
        ASSERT_EQ(h, 0);
        EXPECT_EQ(after.find('/'), std::string::npos);
        EXPECT_EQ(Read(h).bytes, "written");
        Close(h);
    }
}

TEST_F(Files, HundredHandlesThenRefusalAndReuse)
{
    Put("f", "x");
    for (uint16_t i = 0; i < 100; i++)
        ASSERT_EQ(i % 2 ? Open("\\f") : Create("\\w" + std::to_string(i)), i);
    std::string after;
    EXPECT_EQ(Open("/f", kCmdFileOpen, &after), kNoHandle);
    EXPECT_EQ(after, "\\f"); // slashes already turned
    EXPECT_EQ(Create("\\w100"), kNoHandle);
    EXPECT_FALSE(FileExists(root.file("w100")));

    EXPECT_EQ(Close(37), 0);
    EXPECT_EQ(Close(37), 0);
    EXPECT_EQ(Open("\\f"), 37);
    EXPECT_EQ(Close(12), 0);
    EXPECT_EQ(Close(64), 0);
    EXPECT_EQ(Create("\\again"), 12);
    EXPECT_EQ(Create("\\again2"), 64);
}

TEST_F(Files, FailedOpensUseNoHandle)
{
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(Open("\\missing"), kNotOpened);
    EXPECT_EQ(Create("\\no\\such\\dir\\f"), kNotOpened);
    mkdir(root.file("adir").c_str(), 0777);
    EXPECT_EQ(Open("\\adir"), kNotOpened);
    EXPECT_EQ(Create("\\adir"), kNotOpened);
    Put("there", "x");
    EXPECT_EQ(Open("\\there"), 0);
}

TEST_F(Files, NumbersOutsideTheTableAreRefused)
{
    Put("f", "data");
    const uint16_t h = Open("\\f");
    ASSERT_EQ(h, 0);
    for (uint16_t n : {100, 101, 0x7FFF, 0xFFFF}) {
        SCOPED_TRACE(n);
        for (uint16_t cmd : {kCmdFileRead, kCmdFileReadA, kCmdFileReadX})
            EXPECT_EQ(Read(n, cmd).result, 0);
        for (uint16_t cmd : {kCmdFileWrite, kCmdFileWriteA, kCmdFileWriteX})
            EXPECT_EQ(Write(n, "zz", cmd), 0);
        EXPECT_EQ(Close(n), 0);
    }
    // Free slots answer 0 as well and stay free.
    EXPECT_EQ(Read(5).result, 0);
    EXPECT_EQ(Write(5, "zz"), 0);
    EXPECT_EQ(Read(h).bytes, "data");
    EXPECT_EQ(Open("\\f"), 1);
}

TEST_F(Files, ReadErrorClosesTheHandle)
{
    const uint16_t w = Create("\\wonly");
    ASSERT_EQ(w, 0);
    const int fds = CountFds();
    EXPECT_EQ(Read(w).result, 0); // not open for reading
    EXPECT_EQ(CountFds(), fds - 1);
    EXPECT_EQ(Write(w, "x"), 0);
    EXPECT_EQ(Create("\\other"), 0);
}

TEST_F(Files, WriteErrorClosesTheHandle)
{
    Put("ronly", "x");
    const uint16_t r = Open("\\ronly");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Write(r, "abc"), 0);
    EXPECT_EQ(Read(r).result, 0);
    EXPECT_EQ(FileRead(root.file("ronly")), "x");
    EXPECT_EQ(Open("\\ronly"), 0);
}

TEST_F(Files, ShortWriteClosesTheHandle)
{
    const uint16_t h = Create("\\limited");
    ASSERT_EQ(h, 0);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const uint16_t r = Write(h, std::string(150, 'q'));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Write(h, "more"), 0); // the handle is gone
    EXPECT_EQ(FileRead(root.file("limited")), std::string(100, 'q'));
}

TEST_F(Files, EmptyWriteKeepsTheHandle)
{
    const uint16_t h = Create("\\empty");
    for (uint16_t cmd : {kCmdFileWrite, kCmdFileWriteA, kCmdFileWriteX})
        EXPECT_EQ(Write(h, "", cmd), 0);
    EXPECT_EQ(Write(h, "abc"), 3);
    Close(h);
    EXPECT_EQ(FileRead(root.file("empty")), "abc");
}

TEST_F(Files, CreateEmptiesAnExistingFile)
{
    Put("old", "a long old content");
    const uint16_t h = Create("\\old");
    EXPECT_EQ(Write(h, "new"), 3);
    Close(h);
    EXPECT_EQ(FileRead(root.file("old")), "new");
}

TEST_F(Files, WritersShareWithNobody)
{
    Put("f", "x");
    const uint16_t r1 = Open("\\f");
    EXPECT_EQ(Open("\\f"), 1); // readers share with readers
    EXPECT_EQ(Create("\\f"), kNotOpened);
    EXPECT_EQ(FileRead(root.file("f")), "x"); // not emptied by the refused create
    Close(r1);
    Close(1);

    const uint16_t w = Create("\\f");
    ASSERT_EQ(w, 0);
    EXPECT_EQ(Create("\\f"), kNotOpened);
    EXPECT_EQ(Open("\\f"), kNotOpened);
    Close(w);
    EXPECT_EQ(Open("\\f"), 0);
}

TEST_F(Files, FifoNeitherHangsOpenNorRead)
{
    ASSERT_EQ(mkfifo(root.file("pipe").c_str(), 0666), 0);
    EXPECT_EQ(Create("\\pipe"), kNotOpened); // nobody reads it
    const uint16_t h = Open("\\pipe");
    ASSERT_EQ(h, 0);
    EXPECT_EQ(Read(h).result, 0); // nobody writes it
}

TEST_F(Files, ReinitAndUnloadCloseEveryFile)
{
    Put("f", "x");
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(Open("\\f"), i);
    EXPECT_EQ(OpenCount(root.file("f")), 5);
    Block reinit(kCmdReinit);
    EXPECT_EQ(Call(reinit), 1);
    EXPECT_EQ(OpenCount(root.file("f")), 0);
    EXPECT_EQ(Open("\\f"), 0);

    ASSERT_EQ(Create("\\g"), 1);
    EXPECT_EQ(OpenCount(root.file("g")), 1);
    LibTest::TearDown();
    EXPECT_EQ(OpenCount(root.file("f")), 0);
    EXPECT_EQ(OpenCount(root.file("g")), 0);
    LibTest::SetUp();
}

// Runs the block through UVNTEP telling it only `len` bytes; the rest of
// the vector lies past the host's block.
uint16_t CallShort(Block &b, size_t len)
{
    UVNTEP(static_cast<int32_t>(len), b.raw());
    return b.result();
}

// Whether every byte of b from `from` on still holds `fill`.
bool UntouchedFrom(const Block &b, size_t from, uint8_t fill)
{
    for (size_t i = from; i < b.bytes.size(); i++)
        if (b.bytes[i] != fill)
            return false;
    return true;
}

TEST_F(Files, PathsEndInsideTheBlock)
{
    Put("name", "x");
    struct Case {
        uint16_t cmd;
        const char *path; // its zero lies just past the block
        const char *created; // a file the command must not have made, or ""
    } cases[] = {
        {kCmdFileOpen, "\\name", ""},
        {kCmdFileOpenWrite, "\\made", "made"},
        {kCmdDirOpen, "\\nam*", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        Block b(c.cmd, 64);
        const size_t len = strlen(c.path);
        memcpy(b.data() + 2, c.path, len + 1);
        EXPECT_EQ(CallShort(b, 4 + 2 + len), kNotOpened);
        if (*c.created) {
            EXPECT_FALSE(FileExists(root.file(c.created)));
        }
        // With its zero inside, the same path is taken.
        b.put16(0, c.cmd);
        EXPECT_LT(CallShort(b, b.bytes.size()), 100);
    }
    EXPECT_NE(FileRead(root.file("ZenkelIP.err")).find("CmdZeipWOpen: path reaches past the block"),
              std::string::npos);
}

TEST_F(Files, WritesReachingPastTheBlockAreRefused)
{
    for (uint16_t cmd : {kCmdFileWrite, kCmdFileWriteA, kCmdFileWriteX}) {
        SCOPED_TRACE(cmd);
        const uint16_t h = Create("\\out");
        ASSERT_EQ(h, 0);
        Block b(cmd, 64);
        b.put16(4, h);
        b.put16(6, 10);
        memset(b.data() + 4, 'w', 10);
        EXPECT_EQ(CallShort(b, 4 + 4 + 9), 0);
        EXPECT_EQ(FileRead(root.file("out")), "");
        // The handle stays open and takes a write that fits.
        b.put16(0, cmd);
        EXPECT_EQ(CallShort(b, 4 + 4 + 10), 10);
        Close(h);
        EXPECT_EQ(FileRead(root.file("out")), std::string(10, 'w'));
    }
    EXPECT_NE(FileRead(root.file("ZenkelIP.err")).find("CmdZeipWritea: 10 bytes reach past the block"),
              std::string::npos);
}

TEST_F(Files, ReadsAnswerNoMoreThanTheBlockHolds)
{
    Put("f", std::string(100, 'a') + "\n");
    for (uint16_t cmd : {kCmdFileRead, kCmdFileReadA, kCmdFileReadX}) {
        SCOPED_TRACE(cmd);
        const uint16_t h = Open("\\f");
        Block b(cmd, 64);
        b.put16(4, h);
        memset(b.data() + 2, 0xEE, 64 - 6);
        EXPECT_EQ(CallShort(b, 4 + 2 + 10), 10);
        EXPECT_TRUE(UntouchedFrom(b, 4 + 2 + 10, 0xEE));
        Close(h);
    }
}

// Whether thread `tid` sleeps in the system call `nr` or in a wait (poll).
bool SleepsIn(pid_t tid, long nr)
{
    if (!tid)
        return false;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    long call = -1;
    std::ifstream(task + "/syscall") >> call;
    char state = 0;
    std::string stat = FileRead(task + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size())
        state = stat[paren + 2];
    bool waitCall = call == nr;
#ifdef SYS_poll
    waitCall = waitCall || call == SYS_poll;
#endif
#ifdef SYS_ppoll
    waitCall = waitCall || call == SYS_ppoll;
#endif
    return waitCall && state == 'S';
}

// A FIFO whose writer stays connected but sends nothing, read by a host
// thread that blocks in the read.
class BlockedRead : public Files {
protected:
    int writer = -1;
    uint16_t h = 0;
    std::thread reader;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    Got got;
    std::vector<std::thread> others;
    uint16_t other = 0xFFFF;

    void SetUp() override
    {
        Files::SetUp();
        signal(SIGPIPE, SIG_IGN); // the FIFO may have lost its reader when fed
        Put("f", "plain");
        ASSERT_EQ(mkfifo(root.file("pipe").c_str(), 0666), 0);
        h = Open("\\pipe");
        ASSERT_EQ(h, 0);
        writer = open(root.file("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        reader = std::thread([this] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            got = Read(h);
            returned = true;
        });
        ASSERT_TRUE(WaitFor([this] { return InBlockingCall(); })) << "the reader never blocked";
    }
    void TearDown() override
    {
        // Whatever the test saw, the reader must end before the library goes.
        Feed("end");
        reader.join();
        for (std::thread &t : others)
            t.join();
        close(writer);
        Files::TearDown();
    }
    void Feed(const std::string &bytes)
    {
        if (write(writer, bytes.data(), bytes.size()) < 0) {
        }
    }
    // Whether the reader thread sleeps in a read or a wait for data.
    bool InBlockingCall() const { return SleepsIn(tid.load(), SYS_read); }
    // Runs a host command on another thread; false when it does not finish
    // while the reader still waits.
    bool Finishes(const std::function<void()> &cmd)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // On failure the thread ends once TearDown feeds the reader.
        others.emplace_back([cmd, done] {
            cmd();
            *done = true;
        });
        return WaitFor([&] { return done->load(); }, std::chrono::milliseconds(3000));
    }
};

TEST_F(BlockedRead, OtherCommandsGoOnWhileAReadWaits)
{
    EXPECT_TRUE(Finishes([this] { other = Open("\\f"); }));
    EXPECT_EQ(other, 1);
    EXPECT_FALSE(returned.load());
    Feed("hello");
    ASSERT_TRUE(WaitFor([this] { return returned.load(); }));
    EXPECT_EQ(got.bytes, "hello");
}

TEST_F(BlockedRead, ClosingTheHandleEndsTheWaitAndTheSlotIsReused)
{
    EXPECT_TRUE(Finishes([this] { Close(h); }));
    ASSERT_TRUE(WaitFor([this] { return returned.load(); }));
    EXPECT_EQ(got.result, 0);
    // The slot now holds another file; the FIFO's data never reaches it.
    EXPECT_EQ(Open("\\f"), h);
    Feed("late");
    EXPECT_EQ(Read(h).bytes, "plain");
}

TEST_F(BlockedRead, UnloadWakesTheWaitingRead)
{
    WakeBlockedFileReads();
    ASSERT_TRUE(WaitFor([this] { return returned.load(); }));
    EXPECT_EQ(got.result, 0);
    // Nothing was taken from the file, and the handle is still open.
    Feed("kept");
    EXPECT_EQ(Read(h).bytes, "kept");
}

// A FIFO whose reader stays connected but reads nothing, written by a host
// thread with more than the pipe holds, so that the write must wait for
// room. The pipe is made as small as the system allows.
class BlockedWrite : public Files {
protected:
    int readEnd = -1;
    uint16_t h = 0;
    std::string sent = std::string(16000, 'w');
    std::thread writer;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<uint16_t> result{0};
    std::vector<std::thread> others;

    void SetUp() override
    {
        Files::SetUp();
        signal(SIGPIPE, SIG_IGN); // the FIFO may lose its reader mid-write
        Put("f", "plain");
        for (size_t i = 0; i < sent.size(); i++)
            sent[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(mkfifo(root.file("pipe").c_str(), 0666), 0);
        readEnd = open(root.file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(readEnd, 0);
        ASSERT_GT(fcntl(readEnd, F_SETPIPE_SZ, 4096), 0);
        h = Create("\\pipe");
        ASSERT_EQ(h, 0);
        writer = std::thread([this] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            result = Write(h, sent);
            returned = true;
        });
        ASSERT_TRUE(WaitFor([this] { return SleepsIn(tid.load(), SYS_write); })) << "the writer never blocked";
    }
    void TearDown() override
    {
        // Whatever the test saw, the writer must end before the library goes.
        Drain(sent.size());
        writer.join();
        for (std::thread &t : others)
            t.join();
        close(readEnd);
        Files::TearDown();
    }
    // Reads what the FIFO holds until n bytes or the writer has finished.
    std::string Drain(size_t n)
    {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            // Seen before the read: a writer that had returned by then wrote
            // its last bytes before it, so an empty read after it is the end.
            const bool done = returned.load();
            const ssize_t k = read(readEnd, buf, sizeof buf);
            if (k > 0)
                got.append(buf, static_cast<size_t>(k));
            else if (done)
                break;
        }
        return got;
    }
    bool Finishes(const std::function<void()> &cmd)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // On failure the thread ends once TearDown drains the FIFO.
        others.emplace_back([cmd, done] {
            cmd();
            *done = true;
        });
        return WaitFor([&] { return done->load(); }, std::chrono::milliseconds(3000));
    }
};

TEST_F(BlockedWrite, OtherCommandsGoOnWhileAWriteWaitsForRoom)
{
    uint16_t ver = 0;
    EXPECT_TRUE(Finishes([&] {
        Block v(kCmdGetVer);
        ver = Call(v);
    }));
    EXPECT_EQ(ver, 1);
    uint16_t other = 0xFFFF;
    EXPECT_TRUE(Finishes([&] { other = Open("\\f"); }));
    EXPECT_EQ(other, 1);
    EXPECT_FALSE(returned.load());
    // The reader drains the FIFO: the whole block arrives, in order, and the
    // write answers its length with the handle still open.
    EXPECT_EQ(Drain(sent.size()), sent);
    ASSERT_TRUE(WaitFor([this] { return returned.load(); }));
    EXPECT_EQ(result.load(), sent.size());
    EXPECT_EQ(Write(h, "more"), 4);
    EXPECT_EQ(Drain(4), "more");
}

TEST_F(BlockedWrite, ClosingTheHandleEndsTheWaitWithTheWritesFailure)
{
    EXPECT_TRUE(Finishes([this] { Close(h); }));
    ASSERT_TRUE(WaitFor([this] { return returned.load(); }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_NE(FileRead(root.file("zeip.log")).find("CmdZeipWrite: handle 0: "), std::string::npos);
    // The slot is free for the next open, and nothing more reaches the FIFO.
    EXPECT_EQ(Open("\\f"), h);
    EXPECT_EQ(Read(h).bytes, "plain");
}

} // namespace

namespace {

// A FIFO whose reader has gone answers the write's failure; the host
// process, which keeps SIGPIPE's default action of ending it, lives on.
TEST_F(Files, WriteToAFifoWhoseReaderHasGoneFailsWithoutSignal)
{
    ASSERT_EQ(mkfifo(root.file("gone").c_str(), 0666), 0);
    const int readEnd = open(root.file("gone").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    const uint16_t h = Create("\\gone");
    ASSERT_EQ(h, 0);
    close(readEnd);
    void (*was)(int) = signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(Write(h, "lost"), 0);
    signal(SIGPIPE, was);
    EXPECT_NE(FileRead(root.file("zeip.log")).find("CmdZeipWrite: handle 0: "), std::string::npos);
    Close(h);
}

} // namespace

namespace {

// Every open that fails leaves one log line with the command, the host's path
// and the system's reason; the answers stay as they were.
TEST_F(Files, FailedOpensSayWhichPathAndWhy)
{
    struct Case {
        uint16_t cmd;
        const char *path;
        uint16_t result;
        const char *line;
    };
    const Case cases[] = {
        {kCmdFileOpen, "\\missing", 0xFFE3, "CmdZeipOpen: \\missing: No such file or directory"},
        {kCmdFileOpenWrite, "\\no-dir\\out", 0xFFE3, "CmdZeipWOpen: \\no-dir\\out: No such file or directory"},
        {kCmdFileOpen, "\\a\\..\\b", 0xFFE3, "CmdZeipOpen: \\a\\..\\b: refused: a path with \"..\""},
        {kCmdDirOpen, "\\no-dir\\*", 0xFFE3, "CmdZeipDir: \\no-dir\\*: "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Open(c.path, c.cmd), c.result) << c.path;
        const std::string log = FileRead(root.file("zeip.log"));
        EXPECT_NE(log.find(c.line), std::string::npos) << c.path << "\n" << log;
    }
}

} // namespace
