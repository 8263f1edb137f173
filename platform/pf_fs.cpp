/*
 * Releases handles: a file handle carries a descriptor, and a search handle a pointer to a heap
 * Search whose directory stream FindClose closes before deleting it.
 */
#include "pf_fs.h"

#include <dirent.h>
#include <string>
#include <unistd.h>

namespace pf {

namespace {

// A directory search in progress.
struct Search {
    DIR *dir = nullptr;
    std::string dirPath;
    std::string pattern;
};

} // namespace

bool CloseHandle(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE)
        return false;
    return close(static_cast<int>(h)) == 0;
}

bool FindClose(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE || h == 0)
        return false;
    Search *s = reinterpret_cast<Search *>(h);
    if (s->dir)
        closedir(s->dir);
    delete s;
    return true;
}

} // namespace pf
