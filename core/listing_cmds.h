// Directory listings, one entry line per command.
#pragma once

#include "common/commands.h"
#include "platform/files.h"

constexpr int MAX_DIR_HANDLES = 100;
extern pf::HANDLE DirHandles[MAX_DIR_HANDLES];

uint16_t GetDirHandle();
void FreeDirHandle(int n);

// The MS-DOS date and time of an entry's last write.
struct _fat_date {
    uint16_t day : 5;   // 1 to 31
    uint16_t month : 4; // 1 to 12
    uint16_t year : 7;  // years since 1980
};
struct _fat_time {
    uint16_t sec : 5; // seconds / 2
    uint16_t min : 6;
    uint16_t hour : 5;
};
static_assert(sizeof(_fat_date) == 2 && sizeof(_fat_time) == 2);

// Writes the entry line of *fd, zero-terminated, into out (at most outSize
// bytes).
void OutDir(const pf::FIND_DATA *fd, char *out, size_t outSize);

uint16_t CmdZeipDir(_UCS_ZEIP_READ *c);
uint16_t CmdZeipDirNext(_UCS_ZEIP_READ *c);
uint16_t CmdZeipDirClose(_UCS_ZEIP_READ *c);
