// A host program's view: the library loaded with dlopen, its five entry
// exports and two text helpers found by name, its threads known by name, and
// load-unload cycles that leave nothing behind.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using RawEntry = void (*)(int32_t, unsigned char *);
using MentorEntry = void (*)(unsigned char *);
using QmEntry = int32_t (*)(int32_t, unsigned char *);
using PxEntry = int32_t (*)(char *);

// Counts a directory's entries whose names do not begin with a dot, so "." and ".." are left out;
// on /proc/self/fd and /proc/self/task this gives the number of open descriptors and of threads.
int Count(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Answers this process's resident memory in kilobytes, taken from the VmRSS line of
// /proc/self/status, or -1 when no such line is read.
long RssKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// True while any mapping of this process names libzeip.so, that is, while the library is still
// loaded.
bool Mapped()
{
    std::ifstream f("/proc/self/maps");
    std::string line;
    while (std::getline(f, line))
        if (line.find("libzeip.so") != std::string::npos)
            return true;
    return false;
}

// Makes a fresh directory under /tmp for one test and sets ZEIP_ROOT to it before the library is
// loaded; the destructor removes the directory and everything in it.
struct Root {
    std::string path;
    Root()
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array rather than a string literal.
        char t[] = "/tmp/zeip-host-XXXXXX";
        path = mkdtemp(t);
        setenv("ZEIP_ROOT", path.c_str(), 1);
    }
    // The (void)! pair discards system's result without a warning about an ignored return value.
    ~Root() { (void)!system(("rm -rf '" + path + "'").c_str()); }
};

// The result word of a block is bytes 2 and 3, high byte first; for example bytes 0x00 0x01 give
// 1.
uint16_t Result(const unsigned char *b)
{
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
}

} // namespace

// Each of the four block entries must answer get-version (code 110 in byte 1) the same way, and
// slot 1 of the text table must give the same answer in hex-word form.
TEST(HostLoad, ExportsAnswerThroughEveryEntryPoint)
{
    Root root;
    void *h = dlopen(ZEIP_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto mentor = reinterpret_cast<MentorEntry>(dlsym(h, "MentorEP"));
    auto uv = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP"));
    auto ud = reinterpret_cast<RawEntry>(dlsym(h, "UDNTEP"));
    auto qm = reinterpret_cast<QmEntry>(dlsym(h, "QmEP"));
    // PxEntryTbl is an array of function pointers, so dlsym answers the address of the table
    // itself, taken here as a pointer to its first slot rather than as a function.
    auto px = static_cast<PxEntry *>(dlsym(h, "PxEntryTbl"));
    ASSERT_TRUE(mentor && uv && ud && qm && px);
    EXPECT_EQ(dlsym(h, "Main"), nullptr); // nothing else is visible
    EXPECT_EQ(dlsym(h, "DiroriZED"), nullptr);
    using TextFn = const char *(*)(int32_t);
    auto resultText = reinterpret_cast<TextFn>(dlsym(h, "zeip_result_text"));
    auto portErrorText = reinterpret_cast<TextFn>(dlsym(h, "zeip_port_error_text"));
    ASSERT_TRUE(resultText && portErrorText);
    // 0xFFF6 is -10 as a 16-bit word, so both must give the same text, whichever form the host
    // passes.
    EXPECT_STREQ(resultText(0xFFF6), resultText(-10));
    EXPECT_STREQ(portErrorText(10061), "the connection was refused");

    unsigned char b[64];
    // Clears the block, puts command 110 in byte 1, runs the given entry call and checks the done
    // marker 0x80 0xE1, result 1 and the version text that starts right after the 4-byte header.
    auto getver = [&](auto call) {
        memset(b, 0, sizeof b);
        b[1] = 110;
        call();
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1], 0xE1);
        EXPECT_EQ(Result(b), 1);
        EXPECT_STREQ(reinterpret_cast<char *>(b + 4), "2.0.0.36");
    };
    getver([&] { mentor(b); });
    getver([&] { uv(sizeof b, b); });
    getver([&] { ud(sizeof b, b); });
    // QmEP also returns 0 as its own value besides filling the block.
    getver([&] { EXPECT_EQ(qm(sizeof b, b), 0); });

    // "00" selects the all-hex layout, then come the header 006E0000 and 32 zero digits for the
    // 16-byte record; the answer overwrites this same text in place.
    char text[] = "00006E0000000000000000000000000000000000000000";
    EXPECT_EQ(px[1](text), 0);
    EXPECT_STREQ(text, "0080E10001322E302E302E333600000000000000000000");
    EXPECT_EQ(dlclose(h), 0);
}

TEST(HostLoad, HundredCyclesLeaveNoThreadDescriptorOrMemory)
{
    Root root;
    // One cycle loads the library, asks for the configuration (command 1), checks the free-port
    // byte and unloads it, which must take less than a second.
    auto cycle = [] {
        void *h = dlopen(ZEIP_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr);
        auto uv = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP"));
        unsigned char b[128] = {0, 1};
        uv(sizeof b, b);
        EXPECT_EQ(b[4 + 80], 0x10); // 4096 free ports
        auto t0 = std::chrono::steady_clock::now();
        dlclose(h);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    };
    // Ten cycles run before the baseline is taken, so that whatever the first loads allocate once
    // is not counted as growth in the hundred cycles that follow.
    for (int i = 0; i < 10; i++)
        cycle();
    const int fds = Count("/proc/self/fd");
    const int threads = Count("/proc/self/task");
    [[maybe_unused]] const long rss = RssKb();
    for (int i = 0; i < 100; i++)
        cycle();
    EXPECT_FALSE(Mapped()); // really unloaded each time
    EXPECT_EQ(Count("/proc/self/fd"), fds);
    EXPECT_EQ(Count("/proc/self/task"), threads);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer keeps freed memory in quarantine
    EXPECT_LT(RssKb() - rss, 2048); // no growth worth speaking of
#endif
}

TEST(HostLoad, InProcessBuffersGoWithTheLibrary)
{
    // The buffers and the entry stub that command 109 hands out are the
    // library's: unloading it gives them back.
    Root root;
    void *h = dlopen(ZEIP_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto uv = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP"));
    unsigned char b[64] = {0, 109, 0, 0, 0, 5};
    uv(sizeof b, b);
    ASSERT_EQ(Result(b), 0);
    // The answer carries two addresses as 32-bit words, high byte first: the entry stub in bytes 6
    // to 9 and the buffer in bytes 10 to 13; only these 32 bits are read.
    const uintptr_t buf = static_cast<uintptr_t>(b[10]) << 24 | b[11] << 16 | b[12] << 8 | b[13];
    const uintptr_t fn = static_cast<uintptr_t>(b[6]) << 24 | b[7] << 16 | b[8] << 8 | b[9];
    ASSERT_NE(buf, 0u);
    // The whole 65536 bytes are written, so the buffer handed out must be at least that long.
    memset(reinterpret_cast<void *>(buf), 0x42, 65536); // the host's to use
    // msync on the page that holds an address succeeds only while that page is mapped, which shows
    // whether the library's memory is still there.
    auto mapped = [](uintptr_t a) {
        return msync(reinterpret_cast<void *>(a & ~uintptr_t(4095)), 4096, MS_ASYNC) == 0;
    };
    EXPECT_TRUE(mapped(buf));
    EXPECT_TRUE(mapped(fn));
    dlclose(h);
    EXPECT_FALSE(mapped(buf));
    EXPECT_FALSE(mapped(fn));
}

// Lists the defined dynamic symbols with nm and requires exactly the five entry exports and the
// two text helpers; absolute symbols (type A) are left out of the comparison.
TEST(HostLoad, TheDynamicSymbolsAreTheEntryPointsAndTheTextHelpers)
{
    FILE *p = popen("nm -D --defined-only '" ZEIP_SO_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[256];
        if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3 && strcmp(type, "A") != 0)
            names.insert(name);
    }
    pclose(p);
    EXPECT_EQ(names, (std::set<std::string>{"MentorEP", "UVNTEP", "UDNTEP", "QmEP", "PxEntryTbl", "zeip_result_text",
                                            "zeip_port_error_text"}));
}

namespace {

// The names of this process's threads.
std::multiset<std::string> ThreadNames()
{
    // A multiset, because several threads may carry the same name; each name is read from the
    // thread's comm file under /proc/self/task.
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name))
            names.insert(name);
    }
    closedir(d);
    return names;
}

} // namespace

TEST(HostLoad, EveryThreadOfTheLibraryIsNamed)
{
    Root root;
    // A thread started and ended first: a sanitizer's runtime starts a
    // helper thread of its own with the process's first thread.
    std::thread([] {}).join();
    // Snapshot taken after the helper thread above has come and gone, so it holds only threads
    // that stay for the whole test.
    const std::multiset<std::string> before = ThreadNames();
    void *h = dlopen(ZEIP_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto uv = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP"));
    // The loop, transmit and control threads run from load.
    unsigned char b[128] = {0, 1};
    uv(sizeof b, b);
    // A lookup starts a resolver worker.
    memset(b, 0, sizeof b);
    // Command 124 is a lookup; the name length goes at record byte 5 and the 9-character name from
    // byte 6.
    b[1] = 124;
    b[4 + 5] = 9;
    memcpy(b + 4 + 6, "localhost", 9);
    uv(sizeof b, b);
    EXPECT_EQ(b[0], 0x80);
    // A connection by name keeps the attempts' ticker going: to 127.0.0.1
    // port 1, which nothing serves.
    memset(b, 0, sizeof b);
    // Command 120 connects by name: the remote port's low byte at record byte 1, the name length
    // at byte 13 and the name from byte 14.
    b[1] = 120;
    b[4 + 1] = 1; // remote port 1
    b[4 + 13] = 9;
    memcpy(b + 4 + 14, "127.0.0.1", 9);
    uv(sizeof b, b);
    EXPECT_EQ(b[0], 0x80);
    // The request is taken, with a result word below 0x8000, although nothing serves port 1, so
    // the attempt stays running and keeps its ticker thread alive.
    EXPECT_LT(Result(b), 0x8000);

    std::multiset<std::string> added = ThreadNames();
    // Removes one copy of each name present before the load, leaving only the threads started
    // since then.
    for (const std::string &n : before)
        added.erase(added.find(n));
    EXPECT_EQ(added.count("zeip-loop"), 1u);
    EXPECT_EQ(added.count("zeip-xmit"), 1u);
    // At least one resolver thread, since the count of lookup workers is not fixed to one.
    EXPECT_GE(added.count("zeip-dns"), 1u);
    EXPECT_EQ(added.count("zeip-tick"), 1u);
    EXPECT_EQ(added.count("zeip-ctl"), 1u);
    for (const std::string &n : added)
        EXPECT_TRUE(n == "zeip-loop" || n == "zeip-xmit" || n == "zeip-dns" || n == "zeip-tick" || n == "zeip-ctl")
            << "a thread of the library named " << n;
    dlclose(h);
    // After dlclose every thread of the library has ended, so the names are back to the snapshot.
    EXPECT_EQ(ThreadNames(), before);
}
