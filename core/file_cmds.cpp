#include "file_cmds.h"

pf::HANDLE FileHandles[MAX_FILE_HANDLES];

uint16_t GetFileHandle()
{
    for (int i = 0; i < MAX_FILE_HANDLES; i++)
        if (FileHandles[i] == pf::INVALID_HANDLE_VALUE)
            return static_cast<uint16_t>(i);
    return 0xFFFF;
}

void FreeFileHandle(int n)
{
    if (n < 0 || n >= MAX_FILE_HANDLES || FileHandles[n] == pf::INVALID_HANDLE_VALUE)
        return;
    pf::CloseHandle(FileHandles[n]);
    FileHandles[n] = pf::INVALID_HANDLE_VALUE;
}

void ConvSlashes(char *path)
{
    for (; *path; path++)
        if (*path == '/')
            *path = '\\';
}
