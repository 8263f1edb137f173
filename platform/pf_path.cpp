/*
 * Turns a Windows-style path into this machine's: slashes for backslashes, no drive prefix, and a
 * rooted path placed under $ZEIP_ROOT with its trailing slashes trimmed.
 */
#include "pf_path.h"

#include <cctype>
#include <cstdlib>

namespace pf {

std::string TranslatePath(const char *path)
{
    std::string p(path);
    for (char &c : p)
        if (c == '\\')
            c = '/';
    if (p.size() >= 2 && p[1] == ':' && isalpha(static_cast<unsigned char>(p[0])))
        p.erase(0, 2);
    if (!p.empty() && p[0] == '/') {
        const char *root = getenv("ZEIP_ROOT");
        std::string r = root ? root : "";
        while (!r.empty() && r.back() == '/')
            r.pop_back();
        return r + p;
    }
    return p;
}

} // namespace pf
