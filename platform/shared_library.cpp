#include "platform/shared_library.h"

#include <dlfcn.h>

namespace pf {

Library *LibraryLoad(const char *path)
{
    // Bound at once and kept to itself: the library's symbols never
    // interpose on the program's, and nothing is resolved late.
    return static_cast<Library *>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

void *LibrarySymbol(Library *lib, const char *name)
{
    return lib ? dlsym(lib, name) : nullptr;
}

void LibraryFree(Library *lib)
{
    if (lib)
        dlclose(lib);
}

} // namespace pf
