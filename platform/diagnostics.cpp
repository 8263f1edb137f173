#include "platform/diagnostics.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pf {

namespace {

constexpr const char *kServiceDir = "/var/log/zeip";
constexpr const char *kSyslogSocket = "/dev/log";
// Facility user, with the levels of syslog(3).
constexpr int kFacilityUser = 1 << 3;
constexpr int kSyslogErr = 3, kSyslogWarning = 4, kSyslogInfo = 6;

std::atomic<const char *> SyslogSocket{nullptr};
// The process that has told of a lost entry: a child of a fork is a process
// of its own and tells again.
std::atomic<int> NoticedBy{0};

// The one line on standard error, the first time an entry is lost.
void NoticeOnce(const std::string &what, const std::string &why)
{
    const int pid = static_cast<int>(getpid());
    if (NoticedBy.exchange(pid) == pid)
        return;
    char line[1024];
    const int n = snprintf(line, sizeof line,
                           "zeip[%d]: cannot write %s: %s; diagnostics of this process are lost (see ZEIP_ROOT "
                           "and ZEIP_LOG)\n",
                           pid, what.c_str(), why.c_str());
    if (n > 0)
        (void)!write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

bool Writable(const char *dir)
{
    return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
}

// Creates every missing directory of `path`, each with mode 0700.
void MakeDirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

bool ServiceDirUsable(std::string *why)
{
    struct stat st;
    if (stat(kServiceDir, &st) != 0)
        return false; // not set up here: not worth a word
    if (!S_ISDIR(st.st_mode))
        *why = "not a directory";
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        *why = "belongs to another account";
    else if (st.st_mode & S_IWOTH)
        *why = "open to every account";
    else if (!Writable(kServiceDir))
        *why = strerror(errno);
    else
        return true;
    return false;
}

// $XDG_STATE_HOME/zeip or $HOME/.local/state/zeip; empty when neither can
// be named.
std::string StateDir()
{
    const char *xdg = getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/zeip";
    std::string home;
    const char *h = getenv("HOME");
    if (h && h[0] == '/') {
        home = h;
    } else {
        passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home + "/.local/state/zeip";
}

bool OwnDirUsable(const std::string &dir, std::string *why)
{
    MakeDirs(dir);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        *why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        *why = "not a directory";
    else if (st.st_uid != geteuid())
        *why = "belongs to another account";
    else if (!Writable(dir.c_str()))
        *why = strerror(errno);
    else
        return true;
    return false;
}

// ${TMPDIR:-/tmp}/zeip-<uid>: ours alone, or not used at all. Another
// account may have put anything under that name first.
bool TempDirUsable(const std::string &dir, std::string *why)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        *why = strerror(errno);
    else if (S_ISLNK(st.st_mode))
        *why = "a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        *why = "not a directory";
    else if (st.st_uid != geteuid())
        *why = "belongs to another account";
    else if (st.st_mode & 077)
        *why = "open to other accounts";
    else if (!Writable(dir.c_str()))
        *why = strerror(errno);
    else
        return true;
    return false;
}

// The directory of the files without ZEIP_ROOT; empty, with the last
// directory tried and why it will not do, when none will do.
std::string DefaultDir(std::string *tried, std::string *why)
{
    std::string reason;
    if (ServiceDirUsable(&reason))
        return kServiceDir;
    const std::string state = StateDir();
    if (!state.empty() && OwnDirUsable(state, &reason))
        return state;
    const char *t = getenv("TMPDIR");
    std::string tmp = t && t[0] == '/' ? t : "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/')
        tmp.pop_back();
    const std::string dir = tmp + "/zeip-" + std::to_string(geteuid());
    if (TempDirUsable(dir, &reason))
        return dir;
    *tried = dir;
    *why = reason;
    return {};
}

bool Rooted()
{
    const char *root = getenv("ZEIP_ROOT");
    return root && *root;
}

std::string FileName(const char *winPath)
{
    const std::string p = TranslatePath(winPath);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void WriteFile(const char *winPath, const char *entry)
{
    int err = 0;
    if (Rooted()) {
        const std::string path = TranslatePath(winPath);
        if (!AppendTextAt(path.c_str(), entry, 0, 0666, &err))
            NoticeOnce(path, strerror(err));
        return;
    }
    std::string tried, why;
    const std::string dir = DefaultDir(&tried, &why);
    if (dir.empty()) {
        NoticeOnce(tried, why);
        return;
    }
    const std::string path = dir + "/" + FileName(winPath);
    if (!AppendTextAt(path.c_str(), entry, O_NOFOLLOW, 0660, &err))
        NoticeOnce(path, strerror(err));
}

// Each line prefixed as syslog(3) would send it with openlog("zeip",
// LOG_PID, LOG_USER), without touching the host's own openlog.
void WriteSyslog(const char *entry, DiagLevel level)
{
    const char *path = SyslogSocket.load();
    if (!path)
        path = kSyslogSocket;
    const int pri = kFacilityUser | (level == DiagLevel::Error     ? kSyslogErr
                                     : level == DiagLevel::Warning ? kSyslogWarning
                                                                   : kSyslogInfo);
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime t;
    ReadLocalTime(&t);
    const char *month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "Jan";

    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof to.sun_path) {
        NoticeOnce(std::string("syslog at ") + path, strerror(ENAMETOOLONG));
        return;
    }
    strcpy(to.sun_path, path);
    // Never waits: the caller may hold the library's lock, and a syslog
    // daemon that does not read must not stop it.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        NoticeOnce(std::string("syslog at ") + path, strerror(errno));
        return;
    }
    for (const char *line = entry; *line;) {
        const char *end = strchr(line, '\n');
        const size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        char msg[2200];
        const int n = snprintf(msg, sizeof msg, "<%d>%s %2d %02d:%02d:%02d zeip[%d]: %.*s", pri, month, t.day,
                               t.hour, t.minute, t.second, static_cast<int>(getpid()), static_cast<int>(len), line);
        const size_t size = n < 0 ? 0 : static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1;
        if (sendto(fd, msg, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
            NoticeOnce(std::string("syslog at ") + path, strerror(errno));
            break;
        }
        line = end ? end + 1 : line + len;
    }
    close(fd);
}

void WriteStderr(const char *entry)
{
    const std::string prefix = "zeip[" + std::to_string(getpid()) + "]: ";
    std::string out;
    for (const char *line = entry; *line;) {
        const char *end = strchr(line, '\n');
        const size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        out += prefix;
        out.append(line, len);
        out += '\n';
        line = end ? end + 1 : line + len;
    }
    // One write, so that entries of several threads or processes sharing
    // the stream never mix. The caller may hold the library's lock, and the
    // stream is the host's: when it cannot take the entry now (a pipe nobody
    // reads, a stopped terminal) the entry is dropped rather than waited
    // for. A pipe with room takes up to PIPE_BUF bytes whole at once.
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
            break;
        const ssize_t n = write(STDERR_FILENO, p, left < PIPE_BUF ? left : PIPE_BUF);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void WriteDiagnostic(const char *winPath, const char *entry, DiagLevel level)
{
    const char *sink = getenv("ZEIP_LOG");
    if (sink && strcmp(sink, "syslog") == 0)
        WriteSyslog(entry, level);
    else if (sink && strcmp(sink, "stderr") == 0)
        WriteStderr(entry);
    else
        WriteFile(winPath, entry);
}

void SetSyslogSocket(const char *path)
{
    SyslogSocket.store(path);
}

} // namespace pf
