#include "platform/processes.h"

#include "platform/files.h"

#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pf {

std::vector<std::string> SplitCommandLine(const char *cmdline)
{
    std::vector<std::string> words;
    std::string cur;
    bool inWord = false, quoted = false;
    for (const char *p = cmdline; *p;) {
        const char c = *p;
        if (c == '\\') {
            size_t n = 0;
            while (p[n] == '\\')
                n++;
            if (p[n] == '"') {
                cur.append(n / 2, '\\');
                if (n % 2) {
                    cur.push_back('"');
                    p += n + 1;
                } else {
                    p += n; // the quote itself is handled below
                }
            } else {
                cur.append(n, '\\');
                p += n;
            }
            inWord = true;
            continue;
        }
        if (c == '"') {
            // Within quotes, a doubled quote stands for one.
            if (quoted && p[1] == '"') {
                cur.push_back('"');
                p += 2;
            } else {
                quoted = !quoted;
                p++;
            }
            inWord = true;
            continue;
        }
        if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(cur);
            cur.clear();
            inWord = false;
            p++;
            continue;
        }
        cur.push_back(c);
        inWord = true;
        p++;
    }
    if (inWord)
        words.push_back(cur);
    return words;
}

namespace {

bool Runnable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a directory, else the first
// runnable file of that name along PATH. Looked up before the fork, so that
// the child does nothing but start it.
std::string FindProgram(const std::string &word)
{
    if (word.find('/') != std::string::npos)
        return word;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + word;
        if (Runnable(cand))
            return cand;
        if (end == std::string::npos)
            return word; // not found: exec reports it
        start = end + 1;
    }
}

void Report(int fd, int err)
{
    ssize_t n = write(fd, &err, sizeof err);
    (void)n;
}

// A watched program finds its readiness pipe here, and named in its
// environment.
constexpr int kReadyFd = 3;
constexpr const char *kReadyEnv = "ZEIP_READY_FD";

// What the watching process writes on the watch, once.
struct WatchReport {
    int32_t news;
    int32_t value;
};

// This process's environment for a watched program: the readiness
// descriptor named, any older naming of it left out. Built before the fork.
std::vector<std::string> ReadyEnvironment()
{
    std::vector<std::string> env;
    const std::string key = std::string(kReadyEnv) + "=";
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, key.c_str(), key.size()) != 0)
            env.emplace_back(*e);
    env.push_back(key + std::to_string(kReadyFd));
    return env;
}

// Every descriptor but a and b is closed.
void CloseAllBut(int a, int b)
{
    const int lo = std::min(a, b), hi = std::max(a, b);
    if (lo > 0)
        close_range(0, static_cast<unsigned>(lo) - 1, 0);
    if (hi > lo + 1)
        close_range(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1, 0);
    close_range(static_cast<unsigned>(hi) + 1, UINT_MAX, 0);
}

void SendReport(int fd, StartNews news, int value)
{
    const WatchReport r{static_cast<int32_t>(news), value};
    ssize_t n = write(fd, &r, sizeof r);
    (void)n;
}

[[noreturn]] void ReportEnd(int fd, pid_t prog)
{
    int st = 0;
    pid_t got;
    do
        got = waitpid(prog, &st, 0);
    while (got < 0 && errno == EINTR);
    if (got != prog)
        SendReport(fd, StartNews::kUnknown, 0);
    else if (WIFSIGNALED(st))
        SendReport(fd, StartNews::kSignaled, WTERMSIG(st));
    else
        SendReport(fd, StartNews::kExited, WEXITSTATUS(st));
    _exit(0);
}

// The watching process, parent of the started program until the program
// says it is ready, ends, or the starter stops listening. It holds none of
// the starter's other descriptors meanwhile, so that nothing the starter
// owns (a socket, a pipe another process reads to its end) stays open
// because of it. Only system calls here: this is a child of a process that
// may have threads.
[[noreturn]] void WatchProgram(pid_t prog, int ready, int report)
{
    CloseAllBut(ready, report);
    signal(SIGPIPE, SIG_IGN);
    // Tells an end apart from a program that merely closed the pipe; on a
    // kernel without it, the pipe's end is taken for the program's.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, prog, 0));
    pollfd fds[3] = {{report, 0, 0}, {ready, POLLIN, 0}, {pidfd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        if (fds[0].revents)
            _exit(0); // the starter closed the watch
        if (fds[1].revents) {
            char c;
            const ssize_t n = read(ready, &c, 1);
            if (n == 1) {
                SendReport(report, StartNews::kReady, 0);
                _exit(0);
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(ready);
                fds[1].fd = -1;
                if (pidfd < 0)
                    ReportEnd(report, prog);
            }
        }
        if (fds[2].revents)
            ReportEnd(report, prog);
    }
}

// Signals as a freshly started program expects them: default actions,
// nothing blocked.
void ResetSignals()
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ClosePipe(int p[2])
{
    for (int i = 0; i < 2; i++)
        if (p[i] >= 0)
            close(p[i]);
    p[0] = p[1] = -1;
}

void ReapChild(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::atomic<bool> StopSeen{false};
int StopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    StopSeen.store(true);
    ssize_t n = write(StopPipe[1], "", 1);
    (void)n;
    errno = saved;
}

} // namespace

namespace {

// The pipes of one start. The grandchild reports a failed start through
// `failure`; a start that succeeds closes its end, since the pipe does not
// survive exec. With a watch, `report` carries the watching process's news
// and `ready` the program's readiness. All close-on-exec, so that no other
// child of this process holds them.
struct StartPipes {
    int failure[2] = {-1, -1};
    int report[2] = {-1, -1};
    int ready[2] = {-1, -1};

    // 0, or the errno of the pipe that could not be made (none left open).
    int Open(bool watch)
    {
        if (pipe2(failure, O_CLOEXEC) == 0 &&
            (!watch || (pipe2(report, O_CLOEXEC) == 0 && pipe2(ready, O_CLOEXEC) == 0)))
            return 0;
        const int e = errno;
        CloseAll();
        return e;
    }
    void CloseAll()
    {
        ClosePipe(failure);
        ClosePipe(report);
        ClosePipe(ready);
    }
};

// The first child: a session of its own, then the program's start in a
// grandchild, which it watches or leaves orphaned. Between fork and exec
// only calls that are safe in a child of a process with threads.
[[noreturn]] void StartInChild(const std::string &prog, char **argv, char **envp, bool watch, StartPipes &p)
{
    close(p.failure[0]);
    ResetSignals();
    setsid();
    pid_t pid = fork();
    if (pid < 0) {
        Report(p.failure[1], errno);
        _exit(1);
    }
    if (pid > 0) {
        if (!watch)
            _exit(0); // the program is orphaned and so never this caller's child
        WatchProgram(pid, p.ready[0], p.report[1]);
    }
    int errFd = p.failure[1];
    if (watch) {
        if (errFd == kReadyFd)
            errFd = fcntl(errFd, F_DUPFD_CLOEXEC, kReadyFd + 1);
        if (p.ready[1] == kReadyFd)
            fcntl(kReadyFd, F_SETFD, 0);
        else
            dup2(p.ready[1], kReadyFd);
        close_range(kReadyFd + 1, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        execve(prog.c_str(), argv, envp);
    } else {
        close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        execv(prog.c_str(), argv);
    }
    Report(errFd, errno);
    _exit(127);
}

// The caller's side after the fork: the grandchild's exec failure (0 when
// it started), and the watch handed over or the first child reaped.
int AwaitStart(pid_t mid, StartWatch *watch, StartPipes &p)
{
    close(p.failure[1]);
    if (watch) {
        close(p.report[1]);
        ClosePipe(p.ready);
    }
    int err = 0;
    ssize_t n;
    do
        n = read(p.failure[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(p.failure[0]);
    err = n == static_cast<ssize_t>(sizeof err) ? err : 0;
    if (watch && err == 0) {
        watch->fd = p.report[0];
        watch->watcher = mid;
        return 0;
    }
    if (watch) {
        StartWatch w{p.report[0], mid};
        StartWatchClose(w);
    } else {
        ReapChild(mid);
    }
    return err;
}

} // namespace

int ProcessStartDetached(const char *cmdline, StartWatch *watch)
{
    std::vector<std::string> words = SplitCommandLine(cmdline);
    if (words.empty())
        return ENOENT;
    const std::string prog = FindProgram(words[0]);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    std::vector<char *> envp;
    if (watch) {
        env = ReadyEnvironment();
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    StartPipes pipes;
    if (const int e = pipes.Open(watch != nullptr); e != 0)
        return e;
    const pid_t mid = fork();
    if (mid < 0) {
        const int e = errno;
        pipes.CloseAll();
        return e;
    }
    if (mid == 0)
        StartInChild(prog, argv.data(), envp.data(), watch != nullptr, pipes);
    return AwaitStart(mid, watch, pipes);
}

StartNews StartWatchWait(StartWatch &watch, uint32_t ms, int *value)
{
    *value = 0;
    if (watch.fd < 0) {
        SleepMs(ms);
        return StartNews::kNone;
    }
    pollfd p{watch.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms)) <= 0)
        return StartNews::kNone;
    WatchReport r{};
    ssize_t n;
    do
        n = read(watch.fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    StartNews news = StartNews::kUnknown;
    if (n == static_cast<ssize_t>(sizeof r) && r.news > 0 && r.news <= static_cast<int32_t>(StartNews::kUnknown)) {
        news = static_cast<StartNews>(r.news);
        *value = r.value;
    }
    StartWatchClose(watch);
    return news;
}

void StartWatchClose(StartWatch &watch)
{
    if (watch.fd >= 0)
        close(watch.fd);
    // The watcher is this process's child and not yet reaped, so the pid is
    // still its own.
    if (watch.watcher > 0) {
        kill(watch.watcher, SIGKILL);
        ReapChild(watch.watcher);
    }
    watch.fd = watch.watcher = -1;
}

const char *SignalName(int sig)
{
    const char *nm = sigabbrev_np(sig);
    return nm ? nm : "?";
}

int ReadyNoticeTake()
{
    const char *v = getenv(kReadyEnv);
    if (!v)
        return -1;
    char *end = nullptr;
    errno = 0;
    const long fd = strtol(v, &end, 10);
    const bool wellFormed = errno == 0 && end != v && *end == 0 && fd >= 3 && fd <= INT_MAX;
    unsetenv(kReadyEnv);
    struct stat st;
    if (!wellFormed || fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

void ReadyNoticeGive(int fd)
{
    if (fd < 0)
        return;
    // A starter that has stopped listening must not end this program with
    // SIGPIPE.
    WriteWithoutSigpipe(fd, "R", 1);
    close(fd);
}

bool StopSignalsCatch()
{
    if (StopPipe[0] < 0 && pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

bool StopSignalWait(uint32_t ms)
{
    if (StopSeen.load())
        return true;
    if (StopPipe[0] < 0) {
        SleepMs(ms);
        return StopSeen.load();
    }
    pollfd p{StopPipe[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(ms));
    char drain[16];
    while (read(StopPipe[0], drain, sizeof drain) > 0) {
    }
    return StopSeen.load();
}

void DetachStdio()
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    for (int std = 0; std < 3; std++)
        dup2(fd, std);
    close(fd);
}

std::string ExeDir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

} // namespace pf
