// Files of the host's file system, opened, read and written in sequence by
// handle number.
#pragma once

#include "../common/zk_cmds.h"
#include "../platform/pf_fs.h"

constexpr int MAX_FILE_HANDLES = 100;
extern pf::HANDLE FileHandles[MAX_FILE_HANDLES];

uint16_t GetFileHandle();
void FreeFileHandle(int n);
void ConvSlashes(char *path);
