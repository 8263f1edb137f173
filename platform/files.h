// Files and directory searches of the host's file system, as the file and
// directory commands see them: handles that are free when they hold
// kNoFile. Paths are Windows paths as hosts write them, translated by
// TranslatePath.
#pragma once

#include <cstdint>

namespace pf {

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// An existing file opened for reading; others may read it too, nobody may
// write it meanwhile. kNoFile when it cannot be opened. A file
// that can be without data for a while (a FIFO, a terminal) answers reads
// at once; WaitReadable waits for it.
FileHandle OpenFileForReading(const char *winPath);
// A file created, or emptied when it exists, for writing, shared with
// nobody. kNoFile when it cannot be created.
FileHandle OpenFileForWriting(const char *winPath);

enum class ReadResult { Done, Failed, WouldBlock };
// Reads up to n bytes at the current position; *got is 0 at end of file.
// WouldBlock when the file has no data yet and its writer is still there.
ReadResult FileRead(FileHandle h, void *buf, uint32_t n, uint32_t *got);
// Writes the n bytes at the current position; *written tells how many went
// out before a failure.
bool FileWrite(FileHandle h, const void *buf, uint32_t n, uint32_t *written);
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
// Waits until a read of h would answer at once (data, end of file or an
// error) or until the waker is signalled; Woken takes the signal.
WaitResult WaitReadable(FileHandle h, FileHandle waker);

// Confinement: when the environment sets ZEIP_CONFINE (to anything but "0"),
// every path of OpenFileForReading, OpenFileForWriting and DirectorySearchOpen resolves
// beneath the directory ZEIP_ROOT names, whether it starts at the root or
// not. A ".." component, or a symbolic link that leads out of it, makes the
// open fail; without ZEIP_ROOT nothing opens.
bool Confined();
// Opens `rel`, a relative path with no ".." component, beneath the
// directory rootFd with open(2)'s flags and mode: by the kernel's
// beneath-resolution where the kernel has it, else by OpenBeneathByWalk.
// -1 when the path leads out or cannot be opened.
int OpenBeneath(int rootFd, const char *rel, int flags, int mode);
// The same without the kernel's help: one component at a time, following
// no symbolic link at all (those that stay beneath rootFd included).
int OpenBeneathByWalk(int rootFd, const char *rel, int flags, int mode);

// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC. A local file time
// holds the local wall-clock time in the same form.
struct FileTime {
    int64_t sec;
    uint32_t nsec;
};

constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;

// One entry of a directory search.
struct DirectoryEntry {
    uint32_t attributes;
    FileTime ftLastWriteTime;
    uint64_t nFileSize; // 0 for a directory
    char cFileName[256];
};

// Starts a search for the entries matching `winPattern`, whose last part may
// hold '*' and '?', and fills *fd with the first. kNoFile when
// nothing matches or the directory cannot be read.
FileHandle DirectorySearchOpen(const char *winPattern, DirectoryEntry *fd);
// The next matching entry; false at the end of the search or on failure.
bool DirectorySearchNext(FileHandle h, DirectoryEntry *fd);
// Ends a directory search.
bool DirectorySearchClose(FileHandle h);

// Whether `name` matches the last part of a search pattern.
bool MatchPattern(const char *pattern, const char *name);

bool ToLocalFileTime(const FileTime *ft, FileTime *local);
// The MS-DOS date and time of a local file time. Times before 1980 or after
// 2107, which that format cannot hold, give its first or its last moment.
bool ToDosDateTime(const FileTime *local, uint16_t *date, uint16_t *time);

} // namespace pf
