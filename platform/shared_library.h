// Loading a shared library at run time and finding an export by name.
#pragma once

namespace pf {

struct Library;

// Loads the library at `path` (relative paths are taken from the current
// directory); null when it cannot be loaded.
Library *LibraryLoad(const char *path);
// The address of the export `name`, or null.
void *LibrarySymbol(Library *lib, const char *name);
// Unloads the library, which runs its unload code.
void LibraryFree(Library *lib);

} // namespace pf
