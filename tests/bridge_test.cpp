// The QM bridge, driven as the QM host drives it: the client library loaded
// with dlopen, real bridge servers started through ZeipStart, hex-word
// command texts through ZeipCall, and client processes of their own where
// the behaviour is between processes. The clock moves through the shared
// seam, so the bounded waits are tested without waiting for them.
#include "support/bridge.h"
#include "support/clock.h"
#include "support/host.h"

#include "bridge/bridge_client.h"
#include "bridge/channel.h"
#include "platform/processes.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zt;

namespace {

const std::string kServer = std::string(ZEIP_BIN_DIR) + "/zeipqms";
constexpr const char *kAlreadyStarted = "ZeipStart:  Zenkel-IP daemon is already started.";
constexpr const char *kUntouched = "untouched";

// The client library as a host loads it.
struct Client {
    void *lib = nullptr;
    decltype(&::ZeipInit) Init = nullptr;
    decltype(&::ZeipTerm) Term = nullptr;
    decltype(&::ZeipStart) Start = nullptr;
    decltype(&::ZeipStop) Stop = nullptr;
    decltype(&::ZeipCall) Call = nullptr;

    void Load()
    {
        lib = dlopen(ZEIP_LIB_DIR "/libzeipqmd.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        Init = reinterpret_cast<decltype(Init)>(dlsym(lib, "ZeipInit"));
        Term = reinterpret_cast<decltype(Term)>(dlsym(lib, "ZeipTerm"));
        Start = reinterpret_cast<decltype(Start)>(dlsym(lib, "ZeipStart"));
        Stop = reinterpret_cast<decltype(Stop)>(dlsym(lib, "ZeipStop"));
        Call = reinterpret_cast<decltype(Call)>(dlsym(lib, "ZeipCall"));
        ASSERT_TRUE(Init && Term && Start && Stop && Call);
    }
};

// A configuration request whose fields that the command leaves alone carry
// `tag`, so that only the caller who sent them gets them back.
Block ConfigRequest(uint32_t tag)
{
    Block b(kCmdConfig, 4 + sizeof(ConfigRecord));
    for (int i = 0; i < 38; i++)
        b.bytes[8 + i] = static_cast<uint8_t>(tag >> (8 * (i % 4)) ^ i);
    for (int f = 0; f < 9; f++)
        b.put32(46 + 4 * f, tag * 9 + static_cast<uint32_t>(f));
    return b;
}

// True when b is the answer to ConfigRequest(tag).
bool ConfigAnswers(const Block &b, uint32_t tag)
{
    Block want = ConfigRequest(tag);
    return b.done() && b.result() == 0 && b.get16(6) == 4096 && b.get32(86) == 8388607 &&
           std::equal(b.bytes.begin() + 8, b.bytes.begin() + 82, want.bytes.begin() + 8);
}

// Waits for child `pid` to end: its exit code, 128 + the signal that ended
// it, or -1 when it did not end in time.
int WaitExit(int pid)
{
    int code = -1;
    WaitFor([&] {
        int st;
        if (waitpid(pid, &st, WNOHANG) <= 0)
            return false;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    });
    return code;
}

// Stops child `pid` and waits until it has stopped.
void Hold(int pid)
{
    kill(pid, SIGSTOP);
    int st = 0;
    while (waitpid(pid, &st, WUNTRACED) == pid && !WIFSTOPPED(st)) {
    }
}

class BridgeTest : public ::testing::Test {
protected:
    TempRoot root;
    Client q;
    ClockMover clock;
    std::string seam;
    std::string inst;

    void SetUp() override
    {
        // Servers are started detached; as their reaper this process learns
        // how they end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        seam = "zeip-bridge-clock-" + std::to_string(getpid());
        ASSERT_TRUE(pf::ClockSeamCreate(seam.c_str()));
        q.Load();
        inst = "BT" + std::to_string(getpid()) + "_";
    }

    void TearDown() override
    {
        // No server outlives its test.
        for (int pid : Children())
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        // Nor do the names of the servers it had to kill.
        RemoveInstanceNames(inst);
        if (q.lib)
            dlclose(q.lib);
        pf::ClockSeamRemove(seam.c_str());
    }

    std::string Start(const std::string &name, const std::string &cmdline)
    {
        char res[512];
        strcpy(res, kUntouched);
        q.Start(name.c_str(), cmdline.c_str(), res);
        return res;
    }
    std::string StartServer(const std::string &name) { return Start(name, kServer + " " + name); }

    std::string Stop(const std::string &name)
    {
        char res[512];
        strcpy(res, kUntouched);
        q.Stop(name.c_str(), res);
        return res;
    }

    uint16_t Send(const std::string &name, Block &b)
    {
        std::string t = ToHex(b);
        std::vector<char> text(t.begin(), t.end());
        text.push_back(0);
        EXPECT_EQ(q.Call(name.c_str(), text.data()), 0);
        FromHex(text.data(), b);
        return b.result();
    }

    // Starts the server and waits until it serves calls (it holds its mutex
    // until its call thread runs); its pid.
    int StartServing(const std::string &name)
    {
        EXPECT_EQ(StartServer(name), kUntouched);
        Block b = ConfigRequest(0);
        Send(name, b);
        EXPECT_TRUE(ConfigAnswers(b, 0));
        return ServerPid(name);
    }

    // The pid of the server that runs instance `name`, or 0.
    static int ServerPid(const std::string &name)
    {
        Channel ch;
        char failed[kObjNameMax];
        if (!ChanOpen(ch, name.c_str(), failed))
            return 0;
        int pid = pf::NamedMutexCreatorPid(ch.mutex);
        ChanClose(ch);
        return pid;
    }

    std::string ErrFile() { return FileRead(root.file("ZenkelIP.err")); }
    static std::string Entry(const std::string &msg) { return "ZEIPQMD.DLL zeipqmd\r\n         " + msg + "\r\n"; }
};

// Calls of a second thread of this process, whose outcome the test awaits.
struct Background {
    // Before the thread, which may set it at once.
    std::atomic<bool> done{false};
    std::thread t;
    template <typename F>
    explicit Background(F f) : t([this, f] {
                                   f();
                                   done = true;
                               })
    {
    }
    ~Background() { t.join(); }
    bool Finished() { return WaitFor([&] { return done.load(); }); }
};

TEST_F(BridgeTest, StartCallStop)
{
    ASSERT_EQ(StartServer(inst), kUntouched);
    const int pid = ServerPid(inst);
    ASSERT_GT(pid, 0);

    // No ZeipInit: the call opens access by itself.
    Block b = ConfigRequest(7);
    Send(inst, b);
    EXPECT_TRUE(ConfigAnswers(b, 7));

    EXPECT_EQ(StartServer(inst), kAlreadyStarted);
    EXPECT_EQ(ServerPid(inst), pid) << "a second server was started";

    EXPECT_EQ(Stop(inst), kUntouched);
    EXPECT_EQ(WaitExit(pid), 1);
    EXPECT_EQ(ServerPid(inst), 0);
    EXPECT_EQ(pf::MappingOpen(("ZenkelIP" + inst + "MappedFile").c_str(), kMappedFileSize), nullptr)
        << "the server left its shared area behind";

    Block after = ConfigRequest(8);
    EXPECT_EQ(Send(inst, after), 0xFFFF);
}

TEST_F(BridgeTest, TheServersThreadsAreNamed)
{
    const int pid = StartServing(inst);
    ASSERT_GT(pid, 0);
    std::multiset<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        names.insert(FileRead(e.path().string() + "/comm"));
    // Its own call thread, and the core library's threads it hosts.
    EXPECT_EQ(names.count("zeipqms-call\n"), 1u);
    EXPECT_EQ(names.count("zeip-loop\n"), 1u);
    EXPECT_EQ(names.count("zeip-xmit\n"), 1u);
    EXPECT_EQ(Stop(inst), kUntouched);
    EXPECT_EQ(WaitExit(pid), 1);
}

TEST_F(BridgeTest, AccessOpensAndCloses)
{
    ASSERT_EQ(StartServer(inst), kUntouched);
    char res[512];
    strcpy(res, kUntouched);
    q.Init(inst.c_str(), res);
    EXPECT_STREQ(res, "");
    q.Term(res);
    EXPECT_STREQ(res, "");
    q.Term(res);
    EXPECT_STREQ(res, "ZeipTerm:  Access to ZEIPQMS.EXE is not currently initialized.");
}

TEST_F(BridgeTest, NoServer)
{
    const std::string none = inst + "NONE";
    char res[512];
    q.Init(none.c_str(), res);
    EXPECT_STREQ(res, "ZeipInit:  Error initializing access to ZEIPQMS.EXE.");
    EXPECT_EQ(Stop(none), "ZeipStop:  Error setting up access to ZEIPQMS.EXE.");

    Block b = ConfigRequest(1);
    const std::vector<uint8_t> sent = b.bytes;
    EXPECT_EQ(Send(none, b), 0xFFFF);
    EXPECT_FALSE(b.done());
    EXPECT_TRUE(std::equal(b.bytes.begin() + 4, b.bytes.end(), sent.begin() + 4)) << "the block was touched";
    const std::string err = ErrFile();
    EXPECT_NE(err.find(Entry("CallDriver:  cannot get Mutex")), std::string::npos) << err;
    EXPECT_NE(err.find(Entry("InitAccess:  Error opening ZenkelIP" + none + "Mutex")), std::string::npos) << err;
}

TEST_F(BridgeTest, InstanceNameFromCommandLine)
{
    // The default instance name is shared by the whole machine: only this
    // test uses it, and not while another program serves it.
    if (ServerPid("DEVIV") != 0)
        GTEST_SKIP() << "a bridge server for DEVIV runs on this machine";
    const struct {
        std::string args, served;
    } cases[] = {
        {"", "DEVIV"},
        {" X", "DEVIV"},
        {" SALES" + inst, "SALES" + inst},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("arguments \"" + c.args + "\"");
        remove(root.file("zeips.log").c_str());
        ASSERT_EQ(Start(c.served, kServer + c.args), kUntouched);
        const int pid = ServerPid(c.served);
        ASSERT_GT(pid, 0);
        Block b = ConfigRequest(3);
        Send(c.served, b);
        EXPECT_TRUE(ConfigAnswers(b, 3));

        // The name line and seven handle lines, each led by the tick.
        std::istringstream log(FileRead(root.file("zeips.log")));
        std::vector<std::string> lines;
        for (std::string l; std::getline(log, l);)
            if (l != "\r")
                lines.push_back(l.substr(l.find(' ') + 1));
        ASSERT_EQ(lines.size(), 8u) << FileRead(root.file("zeips.log"));
        EXPECT_EQ(lines[0], "WinMain: Name = " + c.served + "\r");
        const char *heads[] = {"DllHandle = ", "Main = ", "MappedFile = ", "Base = ",
                               "CallEvent1 = ", "CallEvent2 = ", "cs = "};
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(lines[i + 1].rfind(heads[i], 0), 0u) << lines[i + 1];
        EXPECT_NE(lines[7].find("ZenkelIP" + c.served + "Mutex"), std::string::npos);

        EXPECT_EQ(Stop(c.served), kUntouched);
        EXPECT_EQ(WaitExit(pid), 1);
    }
}

TEST_F(BridgeTest, TwoInstancesServeIndependently)
{
    const std::string a = inst + "A", b = inst + "B";
    ASSERT_EQ(StartServer(a), kUntouched);
    ASSERT_EQ(StartServer(b), kUntouched);
    ASSERT_NE(ServerPid(a), ServerPid(b));

    // A timed event queued in one server is not in the other.
    Block add(kCmdEventAdd, 4 + sizeof(EventAddRecord));
    add.put16(4, 7);
    add.put16(6, 0);
    add.put32(8, 0xA11CE);
    add.put16(12, 5);
    EXPECT_EQ(Send(a, add), 0);
    auto poll = [&](const std::string &name) {
        Block p(kCmdEventGetPoll, 4 + sizeof(EventGetRecord));
        p.put16(4, 7);
        Send(name, p);
        return p;
    };
    EXPECT_EQ(poll(b).result(), 0);
    Block got = poll(a);
    EXPECT_EQ(got.result(), 1);
    EXPECT_EQ(got.get32(6), 0xA11CEu);

    const int pidA = ServerPid(a);
    EXPECT_EQ(Stop(a), kUntouched);
    EXPECT_EQ(WaitExit(pidA), 1);
    Block c = ConfigRequest(11);
    Send(b, c);
    EXPECT_TRUE(ConfigAnswers(c, 11));
}

// The names in /dev/shm that hold `inst`.
std::vector<std::string> InstanceNames(const std::string &inst)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string nm = e.path().filename();
        if (nm.rfind("ZenkelIP", 0) == 0 && nm.find(inst) != std::string::npos)
            names.push_back(nm);
    }
    return names;
}

TEST_F(BridgeTest, CoreLibraryMissing)
{
    // The server alone, with no zeip_d beside it: it ends at once with code
    // 1, and the start says so without waiting out its time.
    const std::string dir = root.file("bin");
    ASSERT_EQ(system(("mkdir -p '" + dir + "' && cp '" + kServer + "' '" + dir + "/'").c_str()), 0);
    std::string res;
    Background start([&] { res = Start(inst, dir + "/zeipqms " + inst); });
    ASSERT_TRUE(start.Finished());
    EXPECT_EQ(res, "ZeipStart: cannot locate ZenkelIP" + inst +
                       "Mutex after ZEIPQMS.EXE was started: ZEIPQMS.EXE ended with exit status 1");
    EXPECT_NE(FileRead(root.file("zeips.log")).find("Error loading ZEIP.DLL"), std::string::npos);
    EXPECT_TRUE(InstanceNames(inst).empty());
}

TEST_F(BridgeTest, StartOfAServerThatEndsAnswersAtOnce)
{
    const std::string notFound = "ZeipStart: cannot locate ZenkelIP" + inst + "Mutex after ZEIPQMS.EXE was started";
    const struct {
        std::string cmdline, res;
    } cases[] = {
        {"/bin/sh -c \"exit 3\"", notFound + ": ZEIPQMS.EXE ended with exit status 3"},
        {kServer + " --no-such-option", notFound + ": ZEIPQMS.EXE ended with exit status 2"},
        {kServer + " " + inst + " another", notFound + ": ZEIPQMS.EXE ended with exit status 2"},
        {"/bin/sh -c \"kill -KILL $$\"", notFound + ": ZEIPQMS.EXE ended on signal 9 (SIGKILL)"},
        {"/nonexistent/zeipqms " + inst, "ZeipStart:  CreateProcess  path = /nonexistent/zeipqms " + inst + " err = 2(x2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        remove(root.file("ZenkelIP.err").c_str());
        // The start gives a server 20 seconds; one that has ended is
        // reported long before. The bound is far from both.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Start(inst, c.cmdline), c.res);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        EXPECT_NE(ErrFile().find(c.res.substr(c.res.find("ZeipStart:") + 11)), std::string::npos) << ErrFile();
        // Nothing of the start runs on: the watching process is gone with
        // the answer (a program left to this process ends by itself).
        EXPECT_TRUE(WaitFor([] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return Children().empty();
        }));
    }
}

TEST_F(BridgeTest, ServerAliveButSlowGetsItsFullTime)
{
    // A program that runs on without ever serving the instance.
    std::string res;
    Background start([&] { res = Start(inst, "/bin/sleep 600"); });
    ASSERT_TRUE(WaitFor([&] { return ErrFile().find("ZeipStart: [6a]") != std::string::npos; }));
    // Most of its time gone, the start still waits.
    clock.Advance(15000);
    const std::regex late("i = 1[5-9][0-9]{3}\r");
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(ErrFile(), late); }));
    EXPECT_FALSE(start.done.load());
    clock.Advance(5000);
    ASSERT_TRUE(start.Finished());
    EXPECT_EQ(res, "ZeipStart: cannot locate ZenkelIP" + inst + "Mutex after ZEIPQMS.EXE was started");
    // The program still runs, no longer watched.
    ASSERT_EQ(Children().size(), 1u);
}

// What a program run to its end printed, and how it ended.
struct ProgramRun {
    int code = -1;
    std::string out, err;
};

ProgramRun RunProgram(const std::vector<std::string> &args)
{
    ProgramRun r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string s;
        char buf[512];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    r.code = WaitExit(pid);
    return r;
}

TEST_F(BridgeTest, ServerCommandLineOptions)
{
    const std::string usage = "usage: zeipqms [instance]\n       zeipqms --help | --version\n";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "zeipqms ", ""},
        {{"--help"}, 0, usage, ""},
        {{"-h", inst}, 0, usage, ""},
        {{inst, "--help"}, 0, usage, ""},
        {{"--bogus", inst}, 2, "", "zeipqms: unknown option --bogus\n" + usage},
        {{inst, "SECOND" + inst}, 2, "", "zeipqms: one instance name only, not also SECOND" + inst + "\n" + usage},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kServer};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        const ProgramRun r = RunProgram(argv);
        EXPECT_EQ(r.code, c.code);
        // The help goes on to describe the options; the version is the
        // core library's.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.out == usage)
            EXPECT_NE(r.out.find("--version  show the version"), std::string::npos) << r.out;
        else if (c.args[0] == "--version")
            EXPECT_TRUE(std::regex_match(r.out, std::regex("zeipqms [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Nothing was started: no trace, no objects.
        EXPECT_FALSE(FileExists(root.file("zeips.log")));
        EXPECT_TRUE(InstanceNames(inst).empty());
    }
}

TEST_F(BridgeTest, StopSignalsStopTheServerCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const int pid = StartServing(inst);
        ASSERT_GT(pid, 0);
        ASSERT_FALSE(InstanceNames(inst).empty());
        kill(pid, sig);
        EXPECT_EQ(WaitExit(pid), 0);
        EXPECT_TRUE(InstanceNames(inst).empty());
        // A client finds no server, and a fresh one starts under the name.
        EXPECT_EQ(ServerPid(inst), 0);
    }
    // The stop request still ends it with code 1.
    const int pid = StartServing(inst);
    EXPECT_EQ(Stop(inst), kUntouched);
    EXPECT_EQ(WaitExit(pid), 1);
}

TEST_F(BridgeTest, ProgramMissing)
{
    EXPECT_EQ(Start(inst, "/nonexistent/zeipqms " + inst),
              "ZeipStart:  CreateProcess  path = /nonexistent/zeipqms " + inst + " err = 2(x2)");
    EXPECT_NE(ErrFile().find("ZeipStart: CreateProcess  path = /nonexistent/zeipqms"), std::string::npos);

    // A command line far longer than any message: the message is cut at 255
    // bytes and nothing past its zero is written.
    const std::string longLine = "/nonexistent/" + std::string(3000, 'x');
    // The entry trace reads res as a text, so it starts as one.
    std::vector<char> res(4096, '#');
    res.back() = 0;
    q.Start(inst.c_str(), longLine.c_str(), res.data());
    EXPECT_EQ(strlen(res.data()), 255u);
    EXPECT_EQ(std::string(res.data(), 40), ("ZeipStart:  CreateProcess  path = " + longLine).substr(0, 40));
    EXPECT_EQ(res[257], '#');
}

TEST(BridgeCommandLine, SplitsLikeWindows)
{
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"zeipqms", {"zeipqms"}},
        {"  zeipqms   SALES\tX ", {"zeipqms", "SALES", "X"}},
        {"\"/opt/my dir/zeipqms\" SALES", {"/opt/my dir/zeipqms", "SALES"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"p \"\"", {"p", ""}},
        {"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
        {"p a\\\\b \\\"q\\\" c\\\\\\\\\"d e\"", {"p", "a\\\\b", "\"q\"", "c\\\\d e"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pf::SplitCommandLine(c.line), c.words) << c.line;
}

TEST_F(BridgeTest, ServerKilledInCall)
{
    const int pid = StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));

    // The server is held still, then killed, while a call waits for it.
    Hold(pid);
    Block b = ConfigRequest(21);
    Background call([&] { Send(inst, b); });
    ASSERT_TRUE(WaitFor([&] { return pf::EventWait(ch.requestEvent, 0) == pf::kWaitSignaled; }));
    kill(pid, SIGKILL);
    ASSERT_TRUE(call.Finished());
    EXPECT_EQ(b.result(), 0xFFFF);
    EXPECT_NE(ErrFile().find(Entry("CallDriver:  ZEIPQMS.EXE has ended")), std::string::npos);
    ChanClose(ch);
    EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);

    // Its leftovers do not pass for a running server.
    EXPECT_EQ(StartServer(inst), kUntouched);
    EXPECT_NE(ServerPid(inst), pid);
    Block again = ConfigRequest(22);
    Send(inst, again);
    EXPECT_TRUE(ConfigAnswers(again, 22));
}

TEST_F(BridgeTest, ServerThatDoesNotAnswer)
{
    const int pid = StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    const uint32_t before = ChanPosted(ch);

    Hold(pid);
    Block first = ConfigRequest(31);
    {
        Background call([&] { Send(inst, first); });
        ASSERT_TRUE(WaitFor([&] { return ChanPosted(ch) == before + 1; }));
        clock.Advance(kReplyWaitMs);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_EQ(first.result(), 0xFFFF);
    EXPECT_NE(ErrFile().find(Entry("CallDriver:  no reply from ZEIPQMS.EXE")), std::string::npos);

    // The next call waits for the server to finish the abandoned one, and
    // gets its own answer, not that one's.
    Block second = ConfigRequest(32);
    {
        Background call([&] { Send(inst, second); });
        kill(pid, SIGCONT);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_TRUE(ConfigAnswers(second, 32));
    EXPECT_EQ(ChanAnswered(ch), before + 2);
    ChanClose(ch);
}

TEST_F(BridgeTest, LateAnswerGoesToNobody)
{
    const int pid = StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    const uint32_t before = ChanPosted(ch);

    // A raw event wait keeps the server busy inside the core library; the
    // server is held still there, and its caller gives up.
    {
        Background call([&] {
            int err;
            ASSERT_EQ(ChanLock(ch, &err), pf::kWaitSignaled);
            Block w(kCmdEventGet, 4 + sizeof(EventGetRecord));
            EXPECT_EQ(ChanCall(ch, static_cast<int32_t>(w.bytes.size()), w.raw()), kChanNoReply);
            ChanUnlock(ch);
        });
        ASSERT_TRUE(WaitFor([&] {
            return ChanPosted(ch) == before + 1 && pf::EventWait(ch.requestEvent, 0) == pf::kWaitTimeout;
        }));
        Hold(pid);
        clock.Advance(kReplyWaitMs);
        ASSERT_TRUE(call.Finished());
    }

    // The next caller waits for the server to finish that call before it
    // puts its own block in the shared area, and takes only its own answer.
    Block b = ConfigRequest(61);
    {
        Background call([&] { Send(inst, b); });
        ASSERT_TRUE(WaitFor([&] { return pf::EventWait(ch.requestEvent, 0) == pf::kWaitSignaled; }));
        kill(pid, SIGCONT);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_TRUE(ConfigAnswers(b, 61));
    EXPECT_EQ(ChanAnswered(ch), before + 2);
    ChanClose(ch);
}

TEST_F(BridgeTest, MutexWaitsAreBounded)
{
    StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    int err;
    ASSERT_EQ(ChanLock(ch, &err), pf::kWaitSignaled);

    // Held here, the mutex keeps a call and a stop request out until 30
    // seconds of the clock have passed.
    Block b = ConfigRequest(51);
    std::string res;
    {
        Background call([&] {
            Send(inst, b);
            res = Stop(inst);
        });
        EXPECT_TRUE(WaitFor([&] {
            clock.Advance(1000);
            return call.done.load();
        }));
    }
    ChanUnlock(ch);
    EXPECT_EQ(b.result(), 0xFFFF);
    EXPECT_EQ(res, "ZeipStop:  cannot get Mutex");
    const std::string log = ErrFile();
    EXPECT_NE(log.find(Entry("GetMutex: WAIT_TIMEOUT")), std::string::npos);
    EXPECT_NE(log.find(Entry("CallDriver:  cannot get Mutex")), std::string::npos);
    EXPECT_NE(log.find(Entry("ZeipStop:  cannot get Mutex")), std::string::npos);

    // Released, it lets both through.
    Block after = ConfigRequest(52);
    Send(inst, after);
    EXPECT_TRUE(ConfigAnswers(after, 52));
    const int pid = ServerPid(inst);
    EXPECT_EQ(Stop(inst), kUntouched);
    EXPECT_EQ(WaitExit(pid), 1);
    ChanClose(ch);
}

TEST_F(BridgeTest, ClientKilledInCall)
{
    const int pid = StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    const uint32_t before = ChanPosted(ch);

    // A client process dies holding the mutex, its call posted but not yet
    // answered.
    Hold(pid);
    const int client = fork();
    if (client == 0) {
        Block b = ConfigRequest(41);
        Send(inst, b);
        _exit(0);
    }
    ASSERT_TRUE(WaitFor([&] { return ChanPosted(ch) == before + 1; }));
    kill(client, SIGKILL);
    EXPECT_EQ(WaitExit(client), 128 + SIGKILL);

    // The next caller finds the mutex abandoned: it fails, and releases it.
    Block next = ConfigRequest(42);
    EXPECT_EQ(Send(inst, next), 0xFFFF);
    const std::string err = ErrFile();
    EXPECT_NE(err.find(Entry("GetMutex: WAIT_ABANDONED")), std::string::npos) << err;
    EXPECT_NE(err.find(Entry("CallDriver:  cannot get Mutex")), std::string::npos) << err;

    // The one after gets through once the server has finished the dead
    // client's call.
    Block last = ConfigRequest(43);
    {
        Background call([&] { Send(inst, last); });
        kill(pid, SIGCONT);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_TRUE(ConfigAnswers(last, 43));
    EXPECT_EQ(ChanAnswered(ch), before + 2);
    ChanClose(ch);
}

TEST_F(BridgeTest, ManyClientProcesses)
{
    ASSERT_EQ(StartServer(inst), kUntouched);
    constexpr int kClients = 8, kCalls = 10000;
    std::vector<int> pids;
    for (int c = 0; c < kClients; c++) {
        int pid = fork();
        if (pid == 0) {
            int wrong = 0;
            for (int i = 0; i < kCalls; i++) {
                const uint32_t tag = static_cast<uint32_t>(c) << 24 | static_cast<uint32_t>(i);
                Block b = ConfigRequest(tag);
                Send(inst, b);
                if (!ConfigAnswers(b, tag))
                    wrong++;
            }
            _exit(wrong == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (int pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a client got a wrong answer";
    }
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    EXPECT_EQ(ChanAnswered(ch), static_cast<uint32_t>(kClients * kCalls));
    ChanClose(ch);
}

TEST_F(BridgeTest, EventWaitBecomesPolls)
{
    ASSERT_EQ(StartServer(inst), kUntouched);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    Block init(kCmdEventInit, 4);
    EXPECT_EQ(Send(inst, init), 0);

    auto wait = [&](int16_t q) {
        Block w(kCmdEventGet, 4 + sizeof(EventGetRecord));
        w.put16(4, static_cast<uint16_t>(q));
        return w;
    };

    // Due one second from now on host queue 3: delivered by the poll after
    // the clock has moved, though earlier polls cleared their records.
    Block add(kCmdEventAdd, 4 + sizeof(EventAddRecord));
    add.put16(4, 3);
    add.put16(6, 1);
    add.put32(8, 0x1234);
    add.put16(12, 9);
    EXPECT_EQ(Send(inst, add), 0);
    Block due = wait(3);
    uint32_t base = ChanPosted(ch);
    {
        Background call([&] { Send(inst, due); });
        ASSERT_TRUE(WaitFor([&] { return ChanPosted(ch) >= base + 3; }));
        clock.Advance(2000);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_TRUE(due.done());
    EXPECT_EQ(due.result(), 1);
    EXPECT_EQ(due.get32(6), 0x1234u);
    EXPECT_EQ(due.get16(10), 9);

    // Nothing due: result 0 once ten seconds of the clock have passed.
    Block none = wait(3);
    memset(none.data() + 2, 0xEE, 10);
    base = ChanPosted(ch);
    {
        Background call([&] { Send(inst, none); });
        ASSERT_TRUE(WaitFor([&] { return ChanPosted(ch) >= base + 1; }));
        clock.Advance(10000);
        ASSERT_TRUE(call.Finished());
    }
    EXPECT_EQ(none.result(), 0);
    EXPECT_TRUE(std::all_of(none.bytes.begin() + 4, none.bytes.end(), [](uint8_t v) { return v == 0; }));
    // Paced at 100 ms, ten seconds of real time would take about a hundred.
    EXPECT_LT(ChanPosted(ch) - base, 50u);
    ChanClose(ch);
}

} // namespace

namespace {

// The objects of an instance are mode 0666: any account may shrink one, or
// give it to another owner (root may). A client refuses such a channel
// before it relies on anything in it, whatever object it is, and neither it
// nor the server dies of the shrunk pages; the server stops so that a fresh
// one can take the name.
TEST_F(BridgeTest, ShrunkOrForeignObjectsAreRefused)
{
    struct Case {
        const char *object;
        bool shrink; // else handed to another owner
    };
    const Case cases[] = {
        {"Mutex", true},         {"CallEvent1", true}, {"CallEvent2", true},
        {"PulseProcess", true},  {"MappedFile", true}, {"MappedFile", false},
        {"CallEvent2", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string name = inst + std::to_string(n++);
        const std::string obj = "ZenkelIP" + name + c.object;
        SCOPED_TRACE(obj + (c.shrink ? " shrunk" : " foreign"));
        const int pid = StartServing(name);
        ASSERT_GT(pid, 0);

        // Held still, the server cannot notice first.
        Hold(pid);
        const int fd = shm_open(("/" + obj).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(c.shrink ? ftruncate(fd, 0) : fchown(fd, 65534, 65534), 0);
        close(fd);

        Block b = ConfigRequest(70);
        EXPECT_EQ(Send(name, b), 0xFFFF);
        EXPECT_FALSE(b.done());
        EXPECT_NE(ErrFile().find(Entry("CallDriver:  " + obj + " has been shrunk or is not the server's")),
                  std::string::npos)
            << ErrFile();
        // The next call opens access afresh and refuses the object there.
        Block again = ConfigRequest(71);
        EXPECT_EQ(Send(name, again), 0xFFFF);
        EXPECT_NE(ErrFile().find(Entry("InitAccess:  Error opening " + obj)), std::string::npos);

        kill(pid, SIGCONT);
        EXPECT_EQ(WaitExit(pid), 1) << "the server did not stop by itself";
        // A fresh server takes the name over.
        StartServing(name);
        Block fresh = ConfigRequest(72);
        Send(name, fresh);
        EXPECT_TRUE(ConfigAnswers(fresh, 72));
        EXPECT_EQ(Stop(name), kUntouched);
    }
}

// A thread of the host waits for events (the polls, 100 ms apart) while
// another thread closes this process's access or turns to another
// instance: the waiting thread leaves with -1 instead of pausing on objects
// that are gone.
TEST_F(BridgeTest, AccessClosedDuringAnEventWait)
{
    StartServing(inst);
    Channel ch;
    char failed[kObjNameMax];
    ASSERT_TRUE(ChanOpen(ch, inst.c_str(), failed));
    const std::function<void()> closers[] = {
        [&] {
            char res[512];
            q.Term(res);
            EXPECT_STREQ(res, "");
        },
        [&] {
            Block other = ConfigRequest(81);
            EXPECT_EQ(Send(inst + "ELSEWHERE", other), 0xFFFF);
        },
    };
    for (const auto &close : closers) {
        Block w(kCmdEventGet, 4 + sizeof(EventGetRecord));
        const uint32_t base = ChanAnswered(ch);
        {
            Background wait([&] { Send(inst, w); });
            // Once a poll has been answered, the waiter pauses with the
            // process's lock released, which is when the other thread gets in.
            ASSERT_TRUE(WaitFor([&] { return ChanAnswered(ch) > base; }));
            close();
            ASSERT_TRUE(wait.Finished());
        }
        EXPECT_EQ(w.result(), 0xFFFF);
        EXPECT_NE(ErrFile().find(Entry("EventWait:  access to ZEIPQMS.EXE was closed during the wait")),
                  std::string::npos);
        Block after = ConfigRequest(82);
        Send(inst, after);
        EXPECT_TRUE(ConfigAnswers(after, 82));
    }
    ChanClose(ch);
}

// A host that ends without closing its access: it loads the client library,
// starts a server, calls, and returns from main. Run as a process of its own
// by UntidyHostExits below.
constexpr const char *kUntidyEnv = "ZEIP_BRIDGE_UNTIDY_INSTANCE";

TEST(BridgeUntidyHost, ReturnsFromMain)
{
    const char *name = getenv(kUntidyEnv);
    if (!name)
        GTEST_SKIP() << "run by BridgeTest.UntidyHostExits";
    Client c;
    c.Load();
    char res[512] = "";
    c.Start(name, (kServer + " " + name).c_str(), res);
    ASSERT_STREQ(res, "");
    Block b = ConfigRequest(91);
    std::string t = ToHex(b);
    ASSERT_EQ(c.Call(name, t.data()), 0);
    FromHex(t.data(), b);
    ASSERT_TRUE(ConfigAnswers(b, 91));
}

TEST_F(BridgeTest, UntidyHostExits)
{
    const int host = fork();
    if (host == 0) {
        setenv(kUntidyEnv, inst.c_str(), 1);
        execl("/proc/self/exe", "bridge_test", "--gtest_filter=BridgeUntidyHost.ReturnsFromMain", nullptr);
        _exit(127);
    }
    ASSERT_GT(host, 0);
    EXPECT_EQ(WaitExit(host), 0);
    // The server it started serves on, and stops when asked.
    const int pid = ServerPid(inst);
    ASSERT_GT(pid, 0);
    Block b = ConfigRequest(92);
    Send(inst, b);
    EXPECT_TRUE(ConfigAnswers(b, 92));
    EXPECT_EQ(Stop(inst), kUntouched);
    EXPECT_EQ(WaitExit(pid), 1);
}

} // namespace
