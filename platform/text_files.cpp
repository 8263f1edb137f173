#include "platform/text_files.h"

#include "platform/paths.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace pf {

bool AppendText(const char *winPath, const char *text)
{
    std::string out;
    out.reserve(strlen(text) + 16);
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            out.push_back('\r');
        out.push_back(*p);
    }
    std::string path = TranslatePath(winPath);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // One write per entry, so that entries of several processes never mix.
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

} // namespace pf
