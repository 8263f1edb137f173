#include "platform/files.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pf {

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

namespace {

// Opens without waiting (a FIFO without a peer must not hang the caller),
// takes the sharing lock, then makes the descriptor blocking again, except
// for something that can lack data or room for a while (a FIFO, a
// terminal): its reads and writes answer at once and WaitReady does the
// waiting, so that a wait can be interrupted. The locks are advisory: they keep the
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
    if (!mayLackData)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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

long WriteWithoutSigpipe(int fd, const void *buf, unsigned long n)
{
    // The signal is held back on this thread for the write, and one that the
    // write raised is taken before the mask is restored. One already held
    // back by the caller stays pending: it may not be ours.
    sigset_t pipeSig, old;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    const int err = errno;
    if (r < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{};
        sigtimedwait(&pipeSig, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

WriteResult FileWrite(FileHandle h, const void *buf, uint32_t n, uint32_t *written)
{
    *written = 0;
    if (h == kNoFile) {
        errno = EBADF;
        return WriteResult::Failed;
    }
    const char *p = static_cast<const char *>(buf);
    while (*written < n) {
        const long r = WriteWithoutSigpipe(static_cast<int>(h), p + *written, n - *written);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WriteResult::WouldBlock;
        if (r == 0)
            errno = ENOSPC;
        if (r <= 0)
            return WriteResult::Failed;
        *written += static_cast<uint32_t>(r);
    }
    return WriteResult::Done;
}

const char *FileLastErrorText()
{
    return strerror(errno);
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

WaitResult WaitReady(FileHandle h, FileHandle waker, bool forWriting)
{
    const short what = forWriting ? POLLOUT : POLLIN;
    pollfd p[2] = {{static_cast<int>(h), what, 0}, {static_cast<int>(waker), POLLIN, 0}};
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
        // Data, end of file (the writer left) and errors all let a read
        // answer; room, a reader that left and errors all let a write answer.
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

} // namespace pf
