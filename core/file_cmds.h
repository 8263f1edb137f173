// Files of the host's file system, opened, read and written in sequence by
// handle number.
#pragma once

#include "common/commands.h"
#include "core/handle_table.h"

#include <span>

constexpr int kMaxFileHandles = 100;
extern HandleTable<kMaxFileHandles> FileHandles;

// Closes the file in slot n and wakes any read still waiting on it.
void FreeFileHandle(int n);
void ConvSlashes(char *path);

// The length of the zero-terminated path at the start of a record's
// variable part (VariablePart), or -1 when no zero lies inside the block.
int32_t PathInBlock(std::span<const uint8_t> area);

// Ends every file read that waits for data (a FIFO or terminal whose writer
// is idle) and every write that waits for room (one whose reader is idle):
// each answers 0 and leaves, a write closing its handle. Unload calls it once ShuttingDown is
// set and before it waits for host threads to leave the library; reads and
// writes that would start waiting afterwards see the flag and leave at once. Takes the
// library's lock briefly.
void WakeBlockedFileReads();

uint16_t CmdFileOpen(FileDataRecord *c);
uint16_t CmdFileOpenWrite(FileDataRecord *c);
uint16_t CmdFileRead(FileDataRecord *c);
uint16_t CmdFileReadA(FileDataRecord *c);
uint16_t CmdFileReadX(FileDataRecord *c);
uint16_t CmdFileClose(FileDataRecord *c);
uint16_t CmdFileWrite(FileWriteDataRecord *c);
uint16_t CmdFileWriteA(FileWriteDataRecord *c);
uint16_t CmdFileWriteX(FileWriteDataRecord *c);
