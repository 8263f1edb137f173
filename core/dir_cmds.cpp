/*
 * Keeps a fixed table of directory search handles, where a slot holding the invalid handle value
 * counts as free.
 */
#include "dir_cmds.h"

pf::HANDLE DirHandles[MAX_DIR_HANDLES];

uint16_t GetDirHandle()
{
    for (int i = 0; i < MAX_DIR_HANDLES; i++)
        if (DirHandles[i] == pf::INVALID_HANDLE_VALUE)
            return static_cast<uint16_t>(i);
    // 0xFFFF means every slot is in use.
    return 0xFFFF;
}

void FreeDirHandle(int n)
{
    // Out-of-range or already free slots are ignored.
    if (n < 0 || n >= MAX_DIR_HANDLES || DirHandles[n] == pf::INVALID_HANDLE_VALUE)
        return;
    pf::FindClose(DirHandles[n]);
    DirHandles[n] = pf::INVALID_HANDLE_VALUE;
}
