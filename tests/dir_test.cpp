// Directory listings: the entry line, pattern matching, the listing table,
// and a large real directory checked against an independent listing.
#include "support/host.h"

#include "core/listing_cmds.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zt;

// Called directly with a length the test picks, so it can choose how much room the record has; in
// `run` below, 4 + 2 + room leaves exactly `room` bytes past the handle.
extern "C" void UVNTEP(int32_t, unsigned char *);

namespace {

// Returned by Start when all 100 listing slots are taken.
constexpr uint16_t kNoHandle = 0xFFF7;
// Returned by Start when nothing matches, and by Next once a listing is used up, on a free slot,
// or on a number above 99.
constexpr uint16_t kEnd = 0xFFE3;

// Runs the test in a time zone with summer time, and restores the old one.
struct ZoneWithSummerTime {
    std::string old;
    // Tells an unset TZ apart from an empty one, so the destructor puts back exactly what was
    // there.
    bool had;
    ZoneWithSummerTime()
    {
        const char *tz = getenv("TZ");
        had = tz != nullptr;
        old = tz ? tz : "";
        // A POSIX TZ rule that has a summer-time period, so entries on either side of the switch
        // are shown in their own offset.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Without tzset, mktime and localtime could keep the zone they had already loaded.
        tzset();
    }
    ~ZoneWithSummerTime()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether summer time applies, so LocalTime(2020, 7, 1, 12, 0, 1) lists
    // as 12:00:00 and not an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

void SetTime(const std::string &path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    // Both the access and the modification time are set; AT_SYMLINK_NOFOLLOW means a link would
    // get its own time, not its target's.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Dirs : public LibTest {
protected:
    void Put(const std::string &name, size_t size, time_t t)
    {
        std::ofstream(root.file(name), std::ios::binary) << std::string(size, 'z');
        // The time is set after writing, because writing the contents would move the modification
        // time again.
        SetTime(root.file(name), t);
    }

    // The pattern is copied with its terminating NUL. The command writes its answer over the same
    // bytes: `line` gets the entry line only when a handle (0 to 99) came back, and `after` gets
    // whatever the block holds either way.
    static uint16_t Start(const std::string &pattern, std::string *line = nullptr,
                          std::string *after = nullptr)
    {
        Block b(kCmdDirOpen);
        memcpy(b.data() + 2, pattern.c_str(), pattern.size() + 1);
        const uint16_t r = Call(b);
        const std::string text = reinterpret_cast<const char *>(b.data() + 2);
        if (line)
            *line = r < 100 ? text : "";
        if (after)
            *after = text;
        return r;
    }
    // Returns the same handle when it gives another line, which is what List's loop tests for.
    static uint16_t Next(uint16_t n, std::string *line = nullptr)
    {
        Block b(kCmdDirNext);
        b.put16(4, n);
        const uint16_t r = Call(b);
        if (line)
            *line = reinterpret_cast<const char *>(b.data() + 2);
        return r;
    }
    static uint16_t Stop(uint16_t n)
    {
        Block b(kCmdDirClose);
        b.put16(4, n);
        return Call(b);
    }
    // Every line of a listing, in the order the commands hand them out.
    static std::vector<std::string> List(const std::string &pattern)
    {
        std::vector<std::string> lines;
        std::string line;
        const uint16_t n = Start(pattern, &line);
        // Any result of 100 or more is a refusal code, so the listing is empty.
        if (n >= 100)
            return lines;
        lines.push_back(line);
        // No Stop is needed afterwards: a listing that reaches its end frees its slot.
        while (Next(n, &line) == n)
            lines.push_back(line);
        return lines;
    }
    static std::set<std::string> Names(const std::string &pattern)
    {
        std::set<std::string> names;
        for (const std::string &l : List(pattern))
            names.insert(l.substr(0, l.find(' ')));
        return names;
    }
};

TEST_F(Dirs, OneFileGivesItsLineAndThenTheEnd)
{
    Put("readme.txt", 1234, LocalTime(1998, 3, 15, 14, 5, 23));
    std::string line;
    EXPECT_EQ(Start("\\readme.txt", &line), 0);
    // 14:05:23 shows as 14:05:22 because odd seconds round down to even. The line ends in a space
    // with no flags after it.
    EXPECT_EQ(line, "readme.txt 1234 03/15/1998 14:05:22 ");
    EXPECT_EQ(Next(0), kEnd);
    EXPECT_EQ(Next(0), kEnd); // the slot is free now
    // Matching ignores case: the upper-case pattern finds the lower-case file.
    EXPECT_EQ(Start("\\README.TXT", &line), 0);
    EXPECT_EQ(line, "readme.txt 1234 03/15/1998 14:05:22 ");
}

TEST_F(Dirs, EntryLinesStayInsideTheBlock)
{
    Put("readme.txt", 1234, LocalTime(1998, 3, 15, 14, 5, 23));
    Put("second.txt", 1234, LocalTime(1998, 3, 15, 14, 5, 23));
    const std::string line = "readme.txt 1234 03/15/1998 14:05:22 ";
    // A block of `room` bytes of record past the handle, and 0xEE beyond it.
    auto run = [](Block &b, size_t room) {
        // Every byte past the record's room is set to 0xEE, so any write beyond it shows up.
        memset(b.data() + 2 + room, 0xEE, b.bytes.size() - 6 - room);
        UVNTEP(static_cast<int32_t>(4 + 2 + room), b.raw());
        for (size_t i = 6 + room; i < b.bytes.size(); i++)
            if (b.bytes[i] != 0xEE)
                return false;
        return true;
    };
    // The line is 36 characters, so a room of 36 has no space for its NUL and is refused, while 37
    // fits.
    for (size_t room : {line.size(), line.size() + 1}) {
        SCOPED_TRACE(room);
        const bool fits = room > line.size();
        Block b(kCmdDirOpen, 128);
        memcpy(b.data() + 2, "\\readme.txt", 12);
        EXPECT_TRUE(run(b, room));
        EXPECT_EQ(b.result(), fits ? 0 : kEnd);
        if (fits) {
            EXPECT_EQ(reinterpret_cast<const char *>(b.data() + 2), line);
            Stop(0);
        }
        // Getting slot 0 again shows that the refused line left no listing open.
        EXPECT_EQ(Start("\\*.txt"), 0); // a refused line left no listing open
        Stop(0);
    }
    // The next line through a block too small for it ends the listing.
    for (size_t room : {size_t{0}, size_t{10}}) {
        SCOPED_TRACE(room);
        ASSERT_EQ(Start("\\*.txt"), 0);
        Block b(kCmdDirNext, 128);
        b.put16(4, 0);
        EXPECT_TRUE(run(b, room));
        EXPECT_EQ(b.result(), kEnd);
        EXPECT_EQ(Next(0), kEnd);
    }
    // The refusal is also written to ZenkelIP.err in the root, with the 37 bytes counted including
    // the NUL.
    EXPECT_NE(FileRead(root.file("ZenkelIP.err")).find("CmdZeipDirNext: entry line of 37 bytes does not fit the block"),
              std::string::npos);
}

TEST_F(Dirs, EntryLines)
{
    ZoneWithSummerTime zone;
    struct Case {
        const char *name;
        char kind; // 'f' file, 'd' directory, 'p' FIFO
        size_t size;
        time_t time;
        const char *line;
    } cases[] = {
        {"summer", 'f', 5, LocalTime(2020, 7, 1, 12, 0, 1), "summer 5 07/01/2020 12:00:00 "},
        {"winter", 'f', 0, LocalTime(2020, 1, 15, 23, 59, 59), "winter 0 01/15/2020 23:59:58 "},
        {"first", 'f', 1, LocalTime(1980, 1, 1, 0, 0, 0), "first 1 01/01/1980 00:00:00 "},
        {"before", 'f', 2, LocalTime(1975, 6, 1, 10, 11, 12), "before 2 01/01/1980 00:00:00 "},
        {"last", 'f', 3, LocalTime(2107, 12, 31, 23, 59, 59), "last 3 12/31/2107 23:59:58 "},
        {"after", 'f', 4, LocalTime(2150, 2, 3, 4, 5, 6), "after 4 12/31/2107 23:59:58 "},
        {"sub", 'd', 0, LocalTime(2001, 9, 8, 7, 6, 5), "sub 0 09/08/2001 07:06:04 D"},
        {".cache", 'd', 0, LocalTime(2001, 9, 8, 7, 6, 5), ".cache 0 09/08/2001 07:06:04 DH"},
        {".profile", 'f', 7, LocalTime(2001, 9, 8, 7, 6, 5), ".profile 7 09/08/2001 07:06:04 H"},
        {"pipe", 'p', 0, LocalTime(2010, 10, 10, 10, 10, 10), "pipe 0 10/10/2010 10:10:10 S"},
        {".pipe", 'p', 0, LocalTime(2010, 10, 10, 10, 10, 10), ".pipe 0 10/10/2010 10:10:10 HS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.file(c.name);
        if (c.kind == 'f')
            std::ofstream(path, std::ios::binary) << std::string(c.size, 'z');
        else if (c.kind == 'd')
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        SetTime(path, c.time);
        std::string line;
        EXPECT_EQ(Start(std::string("\\") + c.name, &line), 0);
        EXPECT_EQ(line, c.line);
        // Stopping frees slot 0 so that every case opens on handle 0.
        EXPECT_EQ(Stop(0), 0);
    }
}

TEST_F(Dirs, LinksShowWhatTheyPointTo)
{
    const time_t t = LocalTime(2011, 11, 11, 11, 11, 11);
    Put("target", 321, t);
    mkdir(root.file("tdir").c_str(), 0777);
    SetTime(root.file("tdir"), t);
    ASSERT_EQ(symlink("target", root.file("tofile").c_str()), 0);
    ASSERT_EQ(symlink("tdir", root.file("todir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", root.file("dangling").c_str()), 0);
    struct Case {
        const char *name, *line;
    } cases[] = {
        {"tofile", "tofile 321 11/11/2011 11:11:10 "},
        {"todir", "todir 0 11/11/2011 11:11:10 D"},
    };
    for (const Case &c : cases) {
        std::string line;
        EXPECT_EQ(Start(std::string("\\") + c.name, &line), 0);
        EXPECT_EQ(line, c.line);
        Stop(0);
    }
    std::string line;
    EXPECT_EQ(Start("\\dangling", &line), 0);
    // A dangling link still gives a line, ending in S.
    EXPECT_EQ(line.back(), 'S');
}

TEST_F(Dirs, AllThreeFlagsEndTheLine)
{
    pf::DirectoryEntry fd = {};
    fd.attributes = pf::kEntryDirectory | pf::kEntryHidden | pf::kEntryOther;
    fd.lastWrite.sec = LocalTime(1998, 3, 15, 14, 5, 23);
    strcpy(fd.name, "cache");
    char out[1950];
    // OutDir is called here without a listing. The zeroed entry gives size 0, and all three flags
    // show in the order D, H, S.
    OutDir(&fd, out, sizeof out);
    EXPECT_STREQ(out, "cache 0 03/15/1998 14:05:22 DHS");
}

TEST_F(Dirs, SizeIsTheLowWordSigned)
{
    const int64_t GiB = int64_t(1) << 30;
    struct Case {
        int64_t size;
        const char *shown;
    } cases[] = {
        {3 * GiB, "-1073741824"},
        {7 * GiB, "-1073741824"},
        {4 * GiB + 1234, "1234"},
        {2 * GiB - 1, "2147483647"},
        {2 * GiB, "-2147483648"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = root.file("sparse");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        // ftruncate makes a sparse file, so these sizes take no real disk space.
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        std::string line;
        ASSERT_EQ(Start("\\sparse", &line), 0);
        // "sparse " is 7 characters long, so this search finds the space that ends the size.
        EXPECT_EQ(line.substr(0, line.find(' ', 7)), std::string("sparse ") + c.shown);
        Stop(0);
    }
}

TEST_F(Dirs, WildcardPatterns)
{
    mkdir(root.file("m").c_str(), 0777);
    for (const char *n : {"a.txt", "B.TXT", "noext", ".hidden", "a.txt.bak", "ab.c", "abc"})
        std::ofstream(root.file(std::string("m/") + n)) << "x";
    mkdir(root.file("m/sub").c_str(), 0777);
    using S = std::set<std::string>;
    const S all = {".", "..", "a.txt", "B.TXT", "noext", ".hidden", "a.txt.bak", "ab.c", "abc", "sub"};
    struct Case {
        const char *pattern;
        S names;
    } cases[] = {
        {"*", all},
        {"*.*", all},
        {"*.txt", {"a.txt", "B.TXT"}},
        {"*.TXT", {"a.txt", "B.TXT"}},
        {"A.*", {"a.txt", "a.txt.bak"}},
        {"noext.*", {"noext"}},
        {"?.txt", {"a.txt", "B.TXT"}},
        {"ab?", {"abc"}},
        {"ab?.c", {"ab.c"}}, // '?' matches nothing at a dot
        {"abc?", {"abc"}},   // or at the end of a name
        {"a??", {"abc"}},
        {"*.", {".", "..", "noext", "abc", "sub"}},
        {"*.bak", {"a.txt.bak"}},
        {"*b*", {"B.TXT", "a.txt.bak", "ab.c", "abc", "sub"}},
        {"SUB", {"sub"}},
        {".h*", {".hidden"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Names(std::string("\\m\\") + c.pattern), c.names);
    }
}

TEST_F(Dirs, SlashAndBackslashListTheSameEntries)
{
    mkdir(root.file("m").c_str(), 0777);
    for (int i = 0; i < 20; i++)
        std::ofstream(root.file("m/f" + std::to_string(i))) << std::string(i, 'x');
    const std::vector<std::string> expected = List("\\m\\*");
    // 20 files plus "." and "..".
    EXPECT_EQ(expected.size(), 22u);
    // Forward slashes, backslashes and a leading drive letter all give the same entries in the
    // same order.
    for (const char *p : {"/m/*", "c:\\m/*", "D:/m\\*.*"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(List(p), expected);
    }
}

TEST_F(Dirs, NothingFoundLeavesTheSlotFree)
{
    mkdir(root.file("m").c_str(), 0777);
    std::ofstream(root.file("m/there")) << "x";
    // An unmatched name, a missing directory, a trailing separator, a file used as a directory,
    // and a wildcard in a directory part all give kEnd.
    for (const char *p : {"\\m\\nothing*", "\\nodir\\*", "\\m\\", "\\m\\there\\*", "\\m*\\there"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(Start(p), kEnd);
    }
    // Handle 0 here shows that none of the refused patterns kept a slot.
    EXPECT_EQ(Start("\\m\\there"), 0);
}

TEST_F(Dirs, HundredListingsThenRefusalAndReuse)
{
    std::ofstream(root.file("f")) << "x";
    std::ofstream(root.file("g")) << "x";
    for (uint16_t i = 0; i < 100; i++)
        ASSERT_EQ(Start("/*"), i);
    std::string after;
    EXPECT_EQ(Start("/f", nullptr, &after), kNoHandle);
    // The refused block still holds the pattern, with its slash turned into a backslash.
    EXPECT_EQ(after, "\\f");

    EXPECT_EQ(Stop(37), 0);
    // Stopping a slot that is already free still answers 0.
    EXPECT_EQ(Stop(37), 0);
    EXPECT_EQ(Next(37), kEnd); // a free slot
    // The freed slot 37 is the one handed out again.
    EXPECT_EQ(Start("\\f"), 37);
    EXPECT_EQ(Next(37), kEnd); // one entry only: the slot is free again
    EXPECT_EQ(Start("\\g"), 37);

    // Handles above 99 are not slots: Next gives kEnd and Stop gives 0.
    for (uint16_t n : {100, 101, 0xFFFF}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Next(n), kEnd);
        EXPECT_EQ(Stop(n), 0);
    }
    // Slot 37 is taken by the "\\g" listing and every other slot is still open, so nothing is
    // free.
    EXPECT_EQ(Start("\\g"), kNoHandle);
}

TEST_F(Dirs, ReinitAndUnloadEndEveryListing)
{
    std::ofstream(root.file("f")) << "x";
    const int fds = CountFds();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(Start("\\*"), i);
    // Each open listing holds one file descriptor.
    EXPECT_EQ(CountFds(), fds + 3);
    Block reinit(kCmdReinit);
    EXPECT_EQ(Call(reinit), 1);
    // Reinit answers 1 and closes every listing's descriptor.
    EXPECT_EQ(CountFds(), fds);
    EXPECT_EQ(Start("\\*"), 0);
    // After reinit, slot 0 is reused and slot 1 is free.
    EXPECT_EQ(Next(1), kEnd);
}

// What the line of an entry must be, worked out here from stat and the C
// library's local time alone.
std::string ExpectedLine(const std::string &dir, const char *name)
{
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0)
        return "";
    struct tm tm;
    localtime_r(&st.st_mtim.tv_sec, &tm);
    const bool isDir = S_ISDIR(st.st_mode);
    const int64_t size = isDir ? 0 : st.st_size;
    char line[600];
    // Mirrors the rules shown above: the size as its signed low word (0 for directories), seconds
    // masked to even, D for directories, and H for dot names other than "." and "..". It has no
    // 1980 or 2107 limits and no S flag, so it fits only this test's entries.
    snprintf(line, sizeof line, "%s %d %02d/%02d/%04d %02d:%02d:%02d %s%s", name,
             static_cast<int>(static_cast<uint32_t>(size)), tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec & ~1, isDir ? "D" : "",
             name[0] == '.' && strcmp(name, ".") && strcmp(name, "..") ? "H" : "");
    return line;
}

TEST_F(Dirs, LargeDirectoryAgreesWithStat)
{
    ZoneWithSummerTime zone;
    const std::string dir = root.file("big");
    mkdir(dir.c_str(), 0777);
    const time_t base = LocalTime(1981, 2, 3, 4, 5, 7);
    for (int i = 0; i < 530; i++) {
        // Mixed case, hidden names, directories, and times over a century.
        std::string name = (i % 3 ? "File_" : "data.") + std::to_string(i * 7919 % 1000) + (i % 5 ? ".dat" : "");
        if (i % 50 == 0)
            name = "." + name;
        const std::string path = dir + "/" + name;
        if (i % 60 == 1)
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        else
            std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(i * 37 % 9000), 'q');
        // Steps of 5999999 seconds over 530 entries spread the times across about a century from
        // 1981, staying inside the range that is shown unclamped.
        SetTime(path, base + static_cast<time_t>(i) * 5999999 + i % 2);
    }

    std::vector<std::string> expected;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        expected.push_back(ExpectedLine(dir, e->d_name));
    closedir(d);
    // 530 entries plus "." and "..".
    ASSERT_EQ(expected.size(), 532u);

    // The listing must hand out entries in readdir's order, not sorted.
    EXPECT_EQ(List("\\big\\*.*"), expected);
}

} // namespace
