// Files of the host's file system, as the file commands see them: handles
// that are free when they hold kNoFile. Paths are Windows paths as hosts write them, translated by
// TranslatePath.
#pragma once

#include <cstdint>

namespace pf {

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// An existing file opened for reading; others may read it too, nobody may
// write it meanwhile. kNoFile when it cannot be opened. A file
// that can be without data for a while (a FIFO, a terminal) answers reads
// at once; WaitReady waits for it.
FileHandle OpenFileForReading(const char *winPath);
// A file created, or emptied when it exists, for writing, shared with
// nobody. kNoFile when it cannot be created. A FIFO or terminal answers
// writes at once, taking what it has room for; WaitReady waits for room.
FileHandle OpenFileForWriting(const char *winPath);

enum class ReadResult { Done, Failed, WouldBlock };
// Reads up to n bytes at the current position; *got is 0 at end of file.
// WouldBlock when the file has no data yet and its writer is still there.
ReadResult FileRead(FileHandle h, void *buf, uint32_t n, uint32_t *got);
enum class WriteResult { Done, Failed, WouldBlock };
// Writes the n bytes at the current position; *written tells how many went
// out. WouldBlock when a file that can lack room (a FIFO whose reader is
// idle, a terminal) takes no more now: the rest waits for WaitReady.
WriteResult FileWrite(FileHandle h, const void *buf, uint32_t n, uint32_t *written);
// write(2) that never raises SIGPIPE in the process: a pipe or FIFO whose
// reader has gone answers -1 with errno EPIPE, nothing more.
long WriteWithoutSigpipe(int fd, const void *buf, unsigned long n);
// The system's reason for the last failed file operation of this thread.
const char *FileLastErrorText();
bool FileClose(FileHandle h);
// A second handle on the same open file: the same position and sharing
// lock. Closing either leaves the other working, so a thread can go on
// reading while the first handle is closed and its number reused.
FileHandle FileDuplicate(FileHandle h);

// A waker lets one thread end another's wait for data: it stays signalled
// until a wait has seen it.
FileHandle WakerCreate();
void WakerSignal(FileHandle waker);

enum class WaitResult { Ready, Woken, Failed };
// Waits until a read (or, forWriting, a write) of h would answer at once
// (data or room, end of file, a peer gone, an error) or until the waker is
// signalled; Woken takes the signal.
WaitResult WaitReady(FileHandle h, FileHandle waker, bool forWriting);

// Confinement: when the environment sets ZEIP_CONFINE (to anything but "0"),
// every path of OpenFileForReading, OpenFileForWriting and DirectorySearchOpen resolves
// beneath the directory ZEIP_ROOT names, whether it starts at the root or
// not. A ".." component, or a symbolic link that leads out of it, makes the
// open fail; without ZEIP_ROOT nothing opens.
bool Confined();
// Opens `winPath` with open(2)'s flags: beneath $ZEIP_ROOT when access is
// confined, else where the path's translation points. -1 when refused.
int OpenPath(const char *winPath, int flags, int mode);
// Opens `rel`, a relative path with no ".." component, beneath the
// directory rootFd with open(2)'s flags and mode: by the kernel's
// beneath-resolution where the kernel has it, else by OpenBeneathByWalk.
// -1 when the path leads out or cannot be opened.
int OpenBeneath(int rootFd, const char *rel, int flags, int mode);
// The same without the kernel's help: one component at a time, following
// no symbolic link at all (those that stay beneath rootFd included).
int OpenBeneathByWalk(int rootFd, const char *rel, int flags, int mode);

} // namespace pf
