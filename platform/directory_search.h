// Directory searches: the entries of one directory whose names match a
// pattern with '*' and '?' as Windows matches them, one entry at a time,
// with their attributes, sizes and times of last write.
#pragma once

#include "platform/files.h"

#include <cstdint>

namespace pf {

// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC. A local file time
// holds the local wall-clock time in the same form.
struct FileTime {
    int64_t sec;
    uint32_t nsec;
};

constexpr uint32_t kEntryHidden = 0x02;
constexpr uint32_t kEntryOther = 0x04;
constexpr uint32_t kEntryDirectory = 0x10;

// One entry of a directory search.
struct DirectoryEntry {
    uint32_t attributes;
    FileTime lastWrite;
    uint64_t size; // 0 for a directory
    char name[256];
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
