#include "platform/files.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pf {

namespace {

// Opens `winPath` with open(2)'s flags: beneath $ZEIP_ROOT when access is
// confined, else where the path's translation points. -1 when refused.
int OpenPath(const char *winPath, int flags, int mode)
{
    if (!Confined())
        return open(TranslatePath(winPath).c_str(), flags, mode);
    std::string rel;
    const char *root = getenv("ZEIP_ROOT");
    if (!root || !*root || !TranslatePathBeneath(winPath, &rel)) {
        errno = EACCES;
        return -1;
    }
    const int rootFd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return -1;
    const int fd = OpenBeneath(rootFd, rel.c_str(), flags, mode);
    const int err = errno;
    close(rootFd);
    errno = err;
    return fd;
}

// Opens without waiting (a FIFO without a peer must not hang the caller),
// takes the sharing lock, then makes the descriptor blocking again, except
// for a reader of something that can lack data for a while (a FIFO, a
// terminal): its reads answer at once and WaitReadable does the waiting,
// so that a wait can be interrupted. The locks are advisory: they keep the
// library's own users from writing a file that another one reads or writes,
// as Windows' sharing modes do.
FileHandle OpenShared(const char *winPath, int flags, int lock)
{
    int fd = OpenPath(winPath, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return kNoFile;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || flock(fd, lock | LOCK_NB) != 0) {
        close(fd);
        return kNoFile;
    }
    if ((flags & O_ACCMODE) == O_WRONLY && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        close(fd);
        return kNoFile;
    }
    const bool mayLackData = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
    if ((flags & O_ACCMODE) != O_RDONLY || !mayLackData)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Pattern elements, with the meanings Windows gives them:
// '*' before a '.' stops at the name's last dot, '.' before a wildcard or
// at the end also matches the end of a name (so "*.*" matches every name and
// "x." matches "x"), and '?' matches nothing at a dot or the end of a name.
enum Tok : int { LIT, STAR, DOS_STAR, DOS_QM, DOS_DOT };

struct Elem {
    Tok tok;
    unsigned char ch;
};

unsigned char Fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

std::vector<Elem> Compile(const char *pattern)
{
    std::vector<Elem> v;
    for (const char *p = pattern; *p; p++) {
        const char next = p[1];
        if (*p == '*')
            v.push_back({next == '.' ? DOS_STAR : STAR, 0});
        else if (*p == '?')
            v.push_back({DOS_QM, 0});
        else if (*p == '.' && (next == 0 || next == '*' || next == '?'))
            v.push_back({DOS_DOT, 0});
        else
            v.push_back({LIT, Fold(static_cast<unsigned char>(*p))});
    }
    return v;
}

// Which pattern elements may follow each position of the name, kept as a
// set of states so that no pattern takes more than name x pattern steps.
bool Match(const std::vector<Elem> &pat, const char *name)
{
    const size_t m = pat.size();
    const size_t n = strlen(name);
    const char *dot = strrchr(name, '.');
    const size_t lastDot = dot ? static_cast<size_t>(dot - name) : n;
    std::vector<char> cur(m + 1, 0), nxt(m + 1, 0);
    cur[0] = 1;
    for (size_t i = 0;; i++) {
        const bool atEnd = i == n;
        for (size_t j = 0; j < m; j++) {
            if (!cur[j])
                continue;
            const Tok t = pat[j].tok;
            if (t == STAR || t == DOS_STAR || (t == DOS_QM && (atEnd || name[i] == '.')) ||
                (t == DOS_DOT && atEnd))
                cur[j + 1] = 1;
        }
        if (atEnd)
            return cur[m] != 0;
        const unsigned char c = static_cast<unsigned char>(name[i]);
        std::fill(nxt.begin(), nxt.end(), 0);
        bool any = false;
        for (size_t j = 0; j < m; j++) {
            if (!cur[j])
                continue;
            switch (pat[j].tok) {
            case LIT:
                if (Fold(c) == pat[j].ch)
                    nxt[j + 1] = any = true;
                break;
            case STAR:
                nxt[j] = any = true;
                break;
            case DOS_STAR:
                if (i < lastDot)
                    nxt[j] = any = true;
                break;
            case DOS_QM:
                if (c != '.')
                    nxt[j + 1] = any = true;
                break;
            case DOS_DOT:
                if (c == '.')
                    nxt[j + 1] = any = true;
                break;
            }
        }
        if (!any)
            return false;
        cur.swap(nxt);
    }
}

// Fills *fd for a directory entry. A link counts as what it points to; a
// link that points nowhere is neither file nor directory. False when the
// entry has gone since the directory was read.
bool Fill(DIR *dir, const char *name, DirectoryEntry *fd)
{
    struct stat st;
    const int dfd = dirfd(dir);
    if (fstatat(dfd, name, &st, 0) != 0 && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    uint32_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        attr |= FILE_ATTRIBUTE_SYSTEM;
    if (name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        attr |= FILE_ATTRIBUTE_HIDDEN;
    fd->attributes = attr;
    fd->ftLastWriteTime.sec = st.st_mtim.tv_sec;
    fd->ftLastWriteTime.nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    fd->nFileSize = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    snprintf(fd->cFileName, sizeof fd->cFileName, "%s", name);
    return true;
}

// A directory search in progress.
struct Search {
    DIR *dir;
    std::vector<Elem> pattern;
};

bool Next(Search *s, DirectoryEntry *fd)
{
    while (dirent *e = readdir(s->dir)) {
        if (Match(s->pattern, e->d_name) && Fill(s->dir, e->d_name, fd))
            return true;
    }
    return false;
}

} // namespace

FileHandle OpenFileForReading(const char *winPath)
{
    return OpenShared(winPath, O_RDONLY, LOCK_SH);
}

FileHandle OpenFileForWriting(const char *winPath)
{
    return OpenShared(winPath, O_WRONLY | O_CREAT, LOCK_EX);
}

ReadResult FileRead(FileHandle h, void *buf, uint32_t n, uint32_t *got)
{
    *got = 0;
    if (h == kNoFile)
        return ReadResult::Failed;
    for (;;) {
        ssize_t r = read(static_cast<int>(h), buf, n);
        if (r >= 0) {
            *got = static_cast<uint32_t>(r);
            return ReadResult::Done;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult::WouldBlock;
        if (errno != EINTR)
            return ReadResult::Failed;
    }
}

bool FileWrite(FileHandle h, const void *buf, uint32_t n, uint32_t *written)
{
    *written = 0;
    if (h == kNoFile)
        return false;
    const char *p = static_cast<const char *>(buf);
    while (*written < n) {
        ssize_t r = write(static_cast<int>(h), p + *written, n - *written);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        *written += static_cast<uint32_t>(r);
    }
    return true;
}

bool FileClose(FileHandle h)
{
    if (h == kNoFile)
        return false;
    return close(static_cast<int>(h)) == 0;
}

FileHandle FileDuplicate(FileHandle h)
{
    if (h == kNoFile)
        return kNoFile;
    const int fd = fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? kNoFile : fd;
}

FileHandle WakerCreate()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? kNoFile : fd;
}

void WakerSignal(FileHandle waker)
{
    const uint64_t one = 1;
    if (waker != kNoFile && write(static_cast<int>(waker), &one, sizeof one) < 0) {
        // Only a counter at its limit refuses, and that is signalled already.
    }
}

WaitResult WaitReadable(FileHandle h, FileHandle waker)
{
    pollfd p[2] = {{static_cast<int>(h), POLLIN, 0}, {static_cast<int>(waker), POLLIN, 0}};
    for (;;) {
        const int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || p[0].revents & POLLNVAL)
            return WaitResult::Failed;
        if (p[1].revents) {
            uint64_t count;
            if (read(static_cast<int>(waker), &count, sizeof count) < 0) {
                // Another wait on the same waker took the signal first.
            }
            return WaitResult::Woken;
        }
        // Data, end of file (the writer left) and errors all let a read answer.
        return WaitResult::Ready;
    }
}

bool Confined()
{
    const char *v = getenv("ZEIP_CONFINE");
    return v && *v && strcmp(v, "0") != 0;
}

int OpenBeneath(int rootFd, const char *rel, int flags, int mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // The kernel refuses a mode that no file is being made with.
    const bool makes = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = makes ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, rootFd, rel, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return OpenBeneathByWalk(rootFd, rel, flags, mode);
}

// Kernels before 5.6 have no openat2. Following no link at all is stricter
// than needed, but it is the only reading that keeps every path beneath the
// root without the kernel's help, and it never races with a link swapped in
// between a check and the open.
int OpenBeneathByWalk(int rootFd, const char *rel, int flags, int mode)
{
    std::vector<std::string> parts;
    const std::string p(rel);
    for (size_t i = 0; i <= p.size();) {
        size_t end = p.find('/', i);
        if (end == std::string::npos)
            end = p.size();
        std::string part = p.substr(i, end - i);
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        i = end + 1;
    }
    const bool wantDir = !p.empty() && p.back() == '/';
    if (parts.empty())
        return openat(rootFd, ".", flags & ~O_CREAT, mode);
    int dir = rootFd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        const int next = openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir != rootFd)
            close(dir);
        if (next < 0)
            return -1;
        dir = next;
    }
    const int fd = openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | (wantDir ? O_DIRECTORY : 0), mode);
    const int err = errno;
    if (dir != rootFd)
        close(dir);
    errno = err;
    return fd;
}

bool MatchPattern(const char *pattern, const char *name)
{
    return Match(Compile(pattern), name);
}

FileHandle DirectorySearchOpen(const char *winPattern, DirectoryEntry *fd)
{
    std::string path = TranslatePath(winPattern);
    const size_t slash = path.rfind('/');
    const bool bare = slash == std::string::npos;
    const std::string dirPath = bare ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string last = bare ? path : path.substr(slash + 1);
    if (last.empty())
        return kNoFile;
    DIR *dir = nullptr;
    if (!Confined()) {
        dir = opendir(dirPath.c_str());
    } else if (last != "..") {
        // The pattern's directory part, as the host wrote it, resolves
        // beneath the root; the last part only filters its entries.
        const std::string win(winPattern);
        const size_t cut = win.find_last_of("\\/");
        const std::string winDir = cut == std::string::npos ? std::string() : win.substr(0, cut + 1);
        const int dfd = OpenPath(winDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dfd >= 0 && !(dir = fdopendir(dfd)))
            close(dfd);
    }
    if (!dir)
        return kNoFile;
    Search *s = new Search{dir, Compile(last.c_str())};
    if (!Next(s, fd)) {
        DirectorySearchClose(reinterpret_cast<FileHandle>(s));
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(s);
}

bool DirectorySearchNext(FileHandle h, DirectoryEntry *fd)
{
    if (h == kNoFile || h == 0)
        return false;
    return Next(reinterpret_cast<Search *>(h), fd);
}

bool DirectorySearchClose(FileHandle h)
{
    if (h == kNoFile || h == 0)
        return false;
    Search *s = reinterpret_cast<Search *>(h);
    if (s->dir)
        closedir(s->dir);
    delete s;
    return true;
}

bool ToLocalFileTime(const FileTime *ft, FileTime *local)
{
    // The offset in force at that moment, so that a summer time stays a
    // summer time when read in winter.
    const time_t t = static_cast<time_t>(ft->sec);
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        *local = *ft;
        return false;
    }
    local->sec = ft->sec + tm.tm_gmtoff;
    local->nsec = ft->nsec;
    return true;
}

bool ToDosDateTime(const FileTime *local, uint16_t *date, uint16_t *time)
{
    const time_t t = static_cast<time_t>(local->sec);
    struct tm tm;
    const bool ok = gmtime_r(&t, &tm) != nullptr;
    const int year = ok ? tm.tm_year + 1900 : 0;
    if (!ok ? local->sec < 0 : year < 1980) {
        *date = 0 << 9 | 1 << 5 | 1;
        *time = 0;
        return true;
    }
    if (!ok || year > 2107) {
        *date = 127 << 9 | 12 << 5 | 31;
        *time = 23 << 11 | 59 << 5 | 29;
        return true;
    }
    *date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return true;
}

} // namespace pf
