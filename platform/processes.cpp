#include "platform/processes.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

int ProcessStartDetached(const char *cmdline)
{
    std::vector<std::string> words = SplitCommandLine(cmdline);
    if (words.empty())
        return ENOENT;
    const std::string prog = FindProgram(words[0]);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed start through the pipe; a start that
    // succeeds closes its end, since the pipe does not survive exec.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return errno;
    pid_t mid = fork();
    if (mid < 0) {
        int e = errno;
        close(pfd[0]);
        close(pfd[1]);
        return e;
    }
    if (mid == 0) {
        // Between fork and exec only calls that are safe in a child of a
        // process with threads.
        close(pfd[0]);
        setsid();
        pid_t pid = fork();
        if (pid < 0) {
            Report(pfd[1], errno);
            _exit(1);
        }
        if (pid > 0)
            _exit(0); // the program is orphaned and so never this caller's child
        close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; s++)
            sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(prog.c_str(), argv.data());
        Report(pfd[1], errno);
        _exit(127);
    }
    close(pfd[1]);
    int err = 0;
    ssize_t n;
    do
        n = read(pfd[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(pfd[0]);
    while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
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
