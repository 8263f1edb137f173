/*
 * Maps Windows-style paths onto this machine's: both functions turn backslashes into slashes and
 * drop a drive prefix, then TranslatePath puts a rooted path under $ZEIP_ROOT and
 * TranslatePathBeneath rebuilds it, part by part, relative to that root.
 */
#include "platform/paths.h"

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
        // Trailing slashes are trimmed, so root "/srv/" and path "/a" give "/srv/a"; with no root
        // set the path stays rooted at /.
        while (!r.empty() && r.back() == '/')
            r.pop_back();
        return r + p;
    }
    return p;
}

bool TranslatePathBeneath(const char *path, std::string *rel)
{
    std::string p(path);
    for (char &c : p)
        if (c == '\\')
            c = '/';
    if (p.size() >= 2 && p[1] == ':' && isalpha(static_cast<unsigned char>(p[0])))
        p.erase(0, 2);
    rel->clear();
    size_t i = 0;
    // Using <= lets the last part be handled as well: "/a//./b/" gives a/b, with empty and "."
    // parts skipped, and then a trailing slash.
    while (i <= p.size()) {
        size_t end = p.find('/', i);
        if (end == std::string::npos)
            end = p.size();
        const std::string part = p.substr(i, end - i);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            if (!rel->empty())
                rel->push_back('/');
            *rel += part;
        }
        i = end + 1;
    }
    if (rel->empty())
        rel->push_back('.');
    else if (p.back() == '/')
        rel->push_back('/'); // still names a directory only
    return true;
}

} // namespace pf
