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

uint16_t CmdZeipOpen(_UCS_ZEIP_READ *c);
uint16_t CmdZeipWOpen(_UCS_ZEIP_READ *c);
uint16_t CmdZeipRead(_UCS_ZEIP_READ *c);
uint16_t CmdZeipReada(_UCS_ZEIP_READ *c);
uint16_t CmdZeipReadx(_UCS_ZEIP_READ *c);
uint16_t CmdZeipClose(_UCS_ZEIP_READ *c);
uint16_t CmdZeipWrite(_UCS_ZEIP_WRITE *c);
uint16_t CmdZeipWritea(_UCS_ZEIP_WRITE *c);
uint16_t CmdZeipWritex(_UCS_ZEIP_WRITE *c);
