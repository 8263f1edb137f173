// Directory listings, one entry line per command.
#pragma once

#include "../common/zk_cmds.h"
#include "../platform/pf_fs.h"

constexpr int MAX_DIR_HANDLES = 100;
extern pf::HANDLE DirHandles[MAX_DIR_HANDLES];

uint16_t GetDirHandle();
void FreeDirHandle(int n);
