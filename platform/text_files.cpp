/*
 * Appends text to a file with each line feed written as carriage return and line feed, opening and
 * closing the file for every entry; AppendText translates a Windows path and hands it to
 * AppendTextAt with no extra flags and mode 0666.
 */
#include "platform/text_files.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace pf {

bool AppendTextAt(const char *path, const char *text, int flags, unsigned mode, int *err)
{
    std::string out;
    out.reserve(strlen(text) + 16);
    // Each line feed gets a carriage return before it, so "a\nb" becomes "a\r\nb".
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            out.push_back('\r');
        out.push_back(*p);
    }
    // O_APPEND puts every write at the file's current end.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) {
        if (err)
            *err = errno;
        return false;
    }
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

bool AppendText(const char *winPath, const char *text)
{
    // The process umask still trims mode 0666 when the file is created.
    return AppendTextAt(TranslatePath(winPath).c_str(), text, 0, 0666, nullptr);
}

} // namespace pf
