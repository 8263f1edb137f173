// Files and directory searches of the host's file system, as the file and
// directory commands see them: handles that are free when they hold
// INVALID_HANDLE_VALUE.
#pragma once

#include <cstdint>

namespace pf {

using HANDLE = intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

bool CloseHandle(HANDLE h);
// Ends a directory search.
bool FindClose(HANDLE h);

} // namespace pf
