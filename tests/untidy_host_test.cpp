// Hosts that end untidily: each scenario runs untidy_host, a separate host
// program that loads libzeip.so with dlopen, in a process of its own --
// exit with every kind of resource open, exit or unload while host threads
// wait for events, unload and reload with everything open, fork while a
// host thread is busy. A scenario passes when its process ends normally
// with status 0 and nothing on standard error; under the sanitizer build a
// use-after-free at exit is a report on standard error and a failing status.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Outcome {
    int status = -1;
    std::string err;
    double seconds = 0; // from the fork to the end of the wait for the process
};

// The exit status of a scenario that cannot run here (untidy_host says why).
constexpr int kSkipped = 77;

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Outcome RunScenario(const std::string &scenario)
{
    // The leak check cannot work where host threads still run at exit: it
    // warns about threads it cannot suspend (in a forked child, the
    // parent's) or its tracer fails while they are inside a wait. The other
    // scenarios check for leaks; these look for hangs, crashes and use after
    // free, which the sanitizer still reports.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    // A lookup left to the system resolver at unload or exit keeps its few
    // bytes, by design, as long as the name server keeps it.
    if (scenario == "fork-busy" || scenario == "exit-waiting" || scenario.find("lookup") != std::string::npos)
        asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
    char dir[] = "/tmp/zeip-untidy-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string errPath = std::string(dir) + "/stderr";
    const double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZEIP_ROOT", dir, 1);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(ZEIP_BIN_DIR "/untidy_host", "untidy_host", ZEIP_SO_PATH, scenario.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    Outcome o;
    waitpid(pid, &o.status, 0);
    o.seconds = Now() - start;
    std::ifstream f(errPath);
    std::stringstream s;
    s << f.rdbuf();
    o.err = s.str();
    (void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
    return o;
}

class UntidyHost : public ::testing::TestWithParam<const char *> {};

TEST_P(UntidyHost, EndsCleanly)
{
    const Outcome o = RunScenario(GetParam());
    if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == kSkipped)
        GTEST_SKIP() << o.err;
    EXPECT_TRUE(WIFEXITED(o.status)) << "ended by signal " << WTERMSIG(o.status) << "\n" << o.err;
    EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.err;
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UntidyHost,
                         ::testing::Values("exit-open", "exit-waiting", "unload-waiting",
                                           "reload-open", "fork-busy", "seam-inert",
                                           "descriptors-high"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

// Unload, exit and fork while a name lookup is stuck in the system resolver
// (a name server that takes the queries and never answers), while a TLS
// handshake waits for the peer's answer, and while a connection attempt of
// 120 waits for the peer's SYN-ACK. Each ends at once: nothing in them waits
// for a name server or a peer, where the unload's own limit for a call that
// never ends is 10 seconds. The bound below is far from both.
class StuckWork : public UntidyHost {};

TEST_P(StuckWork, EndsAtOnce)
{
    const Outcome o = RunScenario(GetParam());
    if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == kSkipped)
        GTEST_SKIP() << o.err;
    EXPECT_TRUE(WIFEXITED(o.status)) << "ended by signal " << WTERMSIG(o.status) << "\n" << o.err;
    EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_LT(o.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StuckWork,
                         ::testing::Values("unload-lookup", "exit-lookup", "fork-lookup",
                                           "unload-tls-handshake", "exit-tls-handshake",
                                           "unload-attempt", "exit-attempt"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

// Standing guard: the library registers one exit handler, the one that
// unloads it before OpenSSL's own exit handler runs; nothing else. Another
// handler (the destructor of a namespace-scope object) would run at exit
// before the unload, which would then work on a destroyed object. Each such
// object adds a call to __cxa_atexit, so the calls are counted.
TEST(UntidyHostGuard, LibraryRegistersOnlyItsUnloadAsExitHandler)
{
    FILE *p = popen("objdump -d --no-show-raw-insn '" ZEIP_SO_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::string code;
    char line[1024];
    while (fgets(line, sizeof line, p))
        code += line;
    ASSERT_EQ(pclose(p), 0);
    ASSERT_NE(code.find("<MentorEP>"), std::string::npos) << "objdump listed nothing";
    const std::regex registration(R"((call|jmp)\s+[0-9a-f]+ <(__cxa_atexit|atexit|on_exit)@plt>)");
    const auto n = std::distance(std::sregex_iterator(code.begin(), code.end(), registration), std::sregex_iterator());
    EXPECT_EQ(n, 1);
}

} // namespace
