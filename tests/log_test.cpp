// The log and error files: exact entry formats, CR LF line ends, cut
// messages, a root that cannot be written, where the files go without
// ZEIP_ROOT, the syslog and standard error sinks, and the one notice of a
// lost entry.
#include "support/host.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "platform/clock.h"

#include "platform/diagnostics.h"
#include "platform/text_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zt;

namespace {

// Each test gets its own root directory and a fixed local time, so every entry carries a known
// stamp: the log writes month/day/year then time, the error file time then month/day/year.
class Log : public ::testing::Test {
protected:
    // Entries land in this directory; the test that changes ZEIP_ROOT puts it back to root.path
    // afterwards.
    TempRoot root;
    void SetUp() override
    {
        // Fields run year, month, day, hour, minute, second, as the expected strings show.
        pf::LocalTime t{2026, 3, 5, 9, 4, 7};
        pf::FixLocalTime(&t);
    }
    // Clears the time fixed in SetUp.
    void TearDown() override { pf::FixLocalTime(nullptr); }
};

} // namespace

// A log entry is date, time, two spaces, the message, then CR LF; a newline inside the message
// also becomes CR LF, and the line after it gets no stamp.
TEST_F(Log, LogEntry)
{
    ZeipLog("CmdWrite: (null)zkcb  c->p_no.x = %d", 5000);
    ZeipLog("two\nlines");
    EXPECT_EQ(FileRead(root.file("zeip.log")),
              "03/05/2026 09:04:07  CmdWrite: (null)zkcb  c->p_no.x = 5000\r\n"
              "03/05/2026 09:04:07  two\r\nlines\r\n");
}

// An error entry is a header of time, date, "ZEIP.DLL" and a tag, then the message on its own line
// indented nine spaces; ReportError gives the tag "zeip", and kPortTableTag gives "ZK_UTIL".
TEST_F(Log, ErrorFileForms)
{
    ReportError("Main: invalid master function: cmd = %d", 300);
    ErrorFileWrite(kPortTableTag, "get_avail_bufs:  Error allocating memory (%d)", 12);
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")),
              "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n"
              "         Main: invalid master function: cmd = 300\r\n"
              "09:04:07 03/05/2026 ZEIP.DLL ZK_UTIL\r\n"
              "         get_avail_bufs:  Error allocating memory (12)\r\n");
}

// A 5000-character message keeps 1999 characters in the log and 239 in the error file, with the
// line end still added.
TEST_F(Log, LongMessagesAreCutToTheBuffer)
{
    std::string big(5000, 'x');
    ZeipLog("%s", big.c_str());
    ReportError("%s", big.c_str());
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  " + std::string(1999, 'x') + "\r\n");
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")),
              "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n         " + std::string(239, 'x') + "\r\n");
}

// A deleted log is made again by the next write; a ZEIP_ROOT naming a missing directory drops
// entries without creating anything or failing the call.
TEST_F(Log, FilesComeBackAfterDeletionAndAnUnwritableRootIsHarmless)
{
    ZeipLog("one");
    ASSERT_EQ(unlink(root.file("zeip.log").c_str()), 0);
    ZeipLog("two");
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  two\r\n");

    setenv("ZEIP_ROOT", (root.path + "/missing/dir").c_str(), 1);
    ZeipLog("lost");
    ReportError("lost");
    setenv("ZEIP_ROOT", root.path.c_str(), 1);
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  two\r\n");
    // The error file never existed here, so its absence shows "lost" reached no file under root.
    EXPECT_FALSE(FileExists(root.file("ZenkelIP.err")));
}

namespace {

// If pipe fails, pid stays 0 and status stays -1, so callers' exit checks fail.
struct ChildRun {
    int pid = 0;
    int status = -1;
    std::string err; // what it wrote to standard error
};

// Runs `body` in a child process of its own, whose environment and
// account changes stay its own; its standard error is captured.
ChildRun InChild(const std::function<void()> &body)
{
    // The parent closes its copy of the write end so read sees end of file once the child exits,
    // and it drains the pipe before waitpid so a child writing more than the pipe holds cannot
    // block both sides.
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    run.pid = fork();
    if (run.pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        // _exit ends the child without running the test framework's exit handlers a second time.
        _exit(0);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        run.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(run.pid, &run.status, 0);
    return run;
}

// One entry to each file; kLogLine and kErrEntry are their expected forms.
void WriteBoth()
{
    ZeipLog("CmdWrite: (null)zkcb  c->p_no.x = %d", 5000);
    ReportError("Main: invalid master function: cmd = %d", 300);
}

const std::string kLogLine = "03/05/2026 09:04:07  CmdWrite: (null)zkcb  c->p_no.x = 5000\r\n";
const std::string kErrEntry = "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n         Main: invalid master function: cmd = 300\r\n";

// The single standard error line expected when entries cannot be written, naming the process and
// the path and reason.
std::string Notice(int pid, const std::string &what)
{
    return "zeip[" + std::to_string(pid) + "]: cannot write " + what +
           "; diagnostics of this process are lost (see ZEIP_ROOT and ZEIP_LOG)\n";
}

// An empty value removes the variable, so an empty Case field means the variable is absent.
void Setenv(const char *name, const std::string &value)
{
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

// Tests whose expected locations would not hold when this directory exists skip.
bool ServiceDirExists()
{
    struct stat st;
    return stat("/var/log/zeip", &st) == 0;
}

} // namespace

// Runs the library as an account without privilege in a child and checks where the files go, or
// the notice when no place is acceptable.
TEST_F(Log, WithoutZeipRootTheFilesGoWhereAnAccountWithoutPrivilegeCanWriteThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the library as another account";
    if (ServiceDirExists())
        GTEST_SKIP() << "/var/log/zeip exists here";
    constexpr uid_t kNobody = 65534;
    const std::string nobody = std::to_string(kNobody);
    // The unprivileged account must be able to pass through root to reach the directories below
    // it.
    ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
    const std::string home = root.file("home"), xdg = root.file("xdg"), rootHome = root.file("roothome");
    const std::string tmp = root.file("tmp"), elsewhere = root.file("elsewhere");
    // home and xdg belong to the unprivileged account; rootHome stays root's, so it is not
    // writable by it; tmp is world-writable with the sticky bit; elsewhere is open so a planted
    // link would have a writable target.
    for (const std::string &d : {home, xdg, rootHome, tmp, elsewhere})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(xdg.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    // The per-account directory the library uses under TMPDIR: "zeip-" and the numeric user id.
    const std::string mine = tmp + "/zeip-" + nobody;

    // The cases go through HOME, XDG_STATE_HOME with HOME unwritable, a private TMPDIR directory,
    // a symbolic link already in its place, and a directory made there by root.
    struct Case {
        const char *what;
        std::string home, xdg;
        std::function<void()> plant; // what another account left in TMPDIR first
        std::string dir;             // where the files must be; empty: nowhere
        std::string notice;          // the path and reason told when nowhere
    } cases[] = {
        {"the state directory under HOME", home, "", nullptr, home + "/.local/state/zeip", ""},
        {"XDG_STATE_HOME", rootHome, xdg, nullptr, xdg + "/zeip", ""},
        {"a private directory in TMPDIR when HOME is not writable", rootHome, "", nullptr, mine, ""},
        {"a link planted in TMPDIR is not followed", rootHome, "",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), mine.c_str()), 0); }, "", mine + ": a symbolic link"},
        {"a directory of another account in TMPDIR is not used", rootHome, "",
         [&] {
             ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
             // mkdir is subject to the umask, so the mode is set again to make the directory open
             // to all.
             ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
         },
         "", mine + ": belongs to another account"},
    };
    for (Case &c : cases) {
        // Each case first removes mine so a directory or link left by an earlier case does not
        // decide this one.
        SCOPED_TRACE(c.what);
        (void)!system(("rm -rf '" + mine + "'").c_str());
        if (c.plant)
            c.plant();
        ChildRun run = InChild([&] {
            // Groups are dropped and the group changed before the user, since after setuid the
            // process may no longer change them; exit code 3 fails the check on the child's
            // status.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(3);
            // The inherited ZEIP_ROOT would send the files to root, so both variables go to reach
            // the default places.
            unsetenv("ZEIP_ROOT");
            unsetenv("ZEIP_LOG");
            Setenv("HOME", c.home);
            Setenv("XDG_STATE_HOME", c.xdg);
            Setenv("TMPDIR", tmp);
            WriteBoth();
        });
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        // A refused place gives exactly one notice, and nothing is written through the planted
        // link.
        if (c.dir.empty()) {
            EXPECT_EQ(run.err, Notice(run.pid, c.notice));
            EXPECT_FALSE(FileExists(elsewhere + "/zeip.log"));
            EXPECT_FALSE(FileExists(elsewhere + "/ZenkelIP.err"));
            continue;
        }
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(FileRead(c.dir + "/zeip.log"), kLogLine);
        EXPECT_EQ(FileRead(c.dir + "/ZenkelIP.err"), kErrEntry);
        // The directory belongs to the account with mode 0700, and the log has no permission bits
        // for other accounts.
        struct stat st;
        ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((c.dir + "/zeip.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 0007, 0u) << "a log open to every account";
    }
    // Nothing fell back to the parent's root.
    EXPECT_FALSE(FileExists(root.file("zeip.log")));
}

// On standard error each line is prefixed with zeip[pid]: and ends in LF only; a newline inside a
// message starts a new prefixed line; no files are made.
TEST_F(Log, StandardErrorTakesTheSameLinesWithTheProcessId)
{
    ChildRun run = InChild([] {
        setenv("ZEIP_LOG", "stderr", 1);
        WriteBoth();
        ErrorFileWrite(kPortTableTag, "two\nlines");
    });
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    const std::string p = "zeip[" + std::to_string(run.pid) + "]: ";
    EXPECT_EQ(run.err, p + "03/05/2026 09:04:07  CmdWrite: (null)zkcb  c->p_no.x = 5000\n" + p +
                           "09:04:07 03/05/2026 ZEIP.DLL zeip\n" + p +
                           "         Main: invalid master function: cmd = 300\n" + p +
                           "09:04:07 03/05/2026 ZEIP.DLL ZK_UTIL\n" + p + "         two\n" + p + "lines\n");
    EXPECT_FALSE(FileExists(root.file("zeip.log")));
    EXPECT_FALSE(FileExists(root.file("ZenkelIP.err")));
}

TEST_F(Log, StandardErrorThatCannotTakeALineNeverHoldsTheCaller)
{
    // The child's standard error is a pipe that nobody reads, filled up: a
    // log line is dropped, not waited for (with the library's lock held).
    // Once the pipe is read, lines go through whole again.
    const pid_t child = fork();
    if (child == 0) {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(3);
        // The pipe is filled while writes do not block, then the write end is set blocking again,
        // so the library meets a full standard error that would block a plain write.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string fill(4096, 'f');
        while (write(fds[1], fill.data(), fill.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], STDERR_FILENO);
        setenv("ZEIP_LOG", "stderr", 1);
        ZeipLog("dropped");
        char buf[4096];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // Drains the filler; the read end stays non-blocking so this loop and the final read
        // return instead of waiting.
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        ZeipLog("taken");
        const ssize_t n = read(fds[0], buf, sizeof buf);
        const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // Exit 0 only if the line written after draining arrived and the line written into the
        // full pipe did not.
        _exit(got.find("taken\n") != std::string::npos && got.find("dropped") == std::string::npos ? 0 : 4);
    }
    int status = -1;
    // The child is polled, not waited on, so a write that blocks ends in a kill rather than a hung
    // test.
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the log line waited for a reader of standard error";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Log, SyslogTakesTheSameLinesAsUserMessagesOfZeip)
{
    const std::string sock = root.file("log.sock");
    // Stands in for the system log daemon: a datagram socket bound at a path under root, which
    // SetSyslogSocket points the library at.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof a.sun_path);
    strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    pf::SetSyslogSocket(sock.c_str());
    setenv("ZEIP_LOG", "syslog", 1);
    WriteBoth();
    unsetenv("ZEIP_LOG");
    pf::SetSyslogSocket(nullptr);

    std::vector<std::string> got;
    char buf[4096];
    ssize_t n;
    // Each line arrives as its own datagram; the loop ends when none are left.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.emplace_back(buf, static_cast<size_t>(n));
    close(fd);
    // The header uses the month abbreviation, a space-padded day, the time, and zeip with this
    // process id.
    const std::string h = "Mar  5 09:04:07 zeip[" + std::to_string(getpid()) + "]: ";
    // Facility user (8) with warning (4) for the log, error (3) for the
    // error file.
    EXPECT_EQ(got, (std::vector<std::string>{"<12>" + h + "03/05/2026 09:04:07  CmdWrite: (null)zkcb  c->p_no.x = 5000",
                                             "<11>" + h + "09:04:07 03/05/2026 ZEIP.DLL zeip",
                                             "<11>" + h + "         Main: invalid master function: cmd = 300"}));
    EXPECT_FALSE(FileExists(root.file("zeip.log")));
    EXPECT_FALSE(FileExists(root.file("ZenkelIP.err")));
}

// Each way of losing entries is tried in a child that writes three pairs of entries, yet standard
// error must hold one notice.
TEST_F(Log, ALostEntryIsToldOnceOnStandardError)
{
    const std::string file = root.file("a-file"), noSocket = root.file("no.sock");
    // The backslash path is taken relative to root, making a regular file that the third case
    // names as a directory.
    ASSERT_TRUE(pf::AppendText("\\a-file", "x"));
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string notice;
    } cases[] = {
        {"ZEIP_ROOT names no directory", [&] { setenv("ZEIP_ROOT", (root.path + "/missing").c_str(), 1); },
         root.path + "/missing/zeip.log: No such file or directory"},
        {"no syslog socket",
         [&] {
             setenv("ZEIP_LOG", "syslog", 1);
             pf::SetSyslogSocket(noSocket.c_str());
         },
         "syslog at " + noSocket + ": No such file or directory"},
        {"no default directory can be made",
         [&] {
             unsetenv("ZEIP_ROOT");
             setenv("XDG_STATE_HOME", file.c_str(), 1);
             setenv("TMPDIR", file.c_str(), 1);
         },
         file + "/zeip-" + std::to_string(geteuid()) + ": Not a directory"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With the service directory present, entries could still go there, so the case is
        // skipped.
        if (std::string(c.what) == "no default directory can be made" && ServiceDirExists())
            continue;
        ChildRun run = InChild([&] {
            c.setup();
            for (int i = 0; i < 3; i++)
                WriteBoth();
        });
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(run.err, Notice(run.pid, c.notice));
    }
    // Commands went on meanwhile; here, in this process, nothing was lost.
    EXPECT_EQ(FileRead(file), "x");
    // The children's failures made no log under root.
    EXPECT_FALSE(FileExists(root.file("zeip.log")));
}
