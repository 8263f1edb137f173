// Directory listings, one entry line per command.
#pragma once

#include "common/commands.h"
#include "core/handle_table.h"
#include "platform/directory_search.h"

constexpr int kMaxListingHandles = 100;
extern HandleTable<kMaxListingHandles> DirHandles;

void FreeDirHandle(int n);

// The MS-DOS date and time of an entry's last write.
struct FatDate {
    uint16_t day : 5;   // 1 to 31
    uint16_t month : 4; // 1 to 12
    uint16_t year : 7;  // years since 1980
};
struct FatTime {
    uint16_t sec : 5; // seconds / 2
    uint16_t min : 6;
    uint16_t hour : 5;
};
static_assert(sizeof(FatDate) == 2 && sizeof(FatTime) == 2);

// Writes the entry line of *fd, zero-terminated, into out (at most outSize
// bytes).
void OutDir(const pf::DirectoryEntry *fd, char *out, size_t outSize);

uint16_t CmdDirOpen(FileDataRecord *c);
uint16_t CmdDirNext(FileDataRecord *c);
uint16_t CmdDirClose(FileDataRecord *c);
