// Translation of Windows paths, as hosts and the library write them, to this
// machine's paths: backslashes become slashes, a drive prefix "X:" is
// dropped, and a path that starts at the root is placed under $ZEIP_ROOT (or
// / when it is not set). Other paths stay relative to the current directory.
#pragma once

#include <string>

namespace pf {

std::string TranslatePath(const char *path);

// The path as it lies beneath $ZEIP_ROOT when file access is confined:
// translated as above, but relative to the root whether or not it starts
// there ("." for the root itself). False when a component is "..".
bool TranslatePathBeneath(const char *path, std::string *rel);

} // namespace pf
