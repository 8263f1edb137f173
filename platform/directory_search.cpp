#include "platform/directory_search.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pf {

namespace {

// Pattern elements, with the meanings Windows gives them:
// '*' before a '.' stops at the name's last dot, '.' before a wildcard or
// at the end also matches the end of a name (so "*.*" matches every name and
// "x." matches "x"), and '?' matches nothing at a dot or the end of a name.
enum Tok : int { LIT, STAR, DOS_STAR, DOS_QM, DOS_DOT };

struct Elem {
    Tok tok;
    unsigned char ch;
};

unsigned char Fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

std::vector<Elem> Compile(const char *pattern)
{
    std::vector<Elem> v;
    for (const char *p = pattern; *p; p++) {
        const char next = p[1];
        if (*p == '*')
            v.push_back({next == '.' ? DOS_STAR : STAR, 0});
        else if (*p == '?')
            v.push_back({DOS_QM, 0});
        else if (*p == '.' && (next == 0 || next == '*' || next == '?'))
            v.push_back({DOS_DOT, 0});
        else
            v.push_back({LIT, Fold(static_cast<unsigned char>(*p))});
    }
    return v;
}

// Which pattern elements may follow each position of the name, kept as a
// set of states so that no pattern takes more than name x pattern steps.
bool Match(const std::vector<Elem> &pat, const char *name)
{
    const size_t m = pat.size();
    const size_t n = strlen(name);
    const char *dot = strrchr(name, '.');
    const size_t lastDot = dot ? static_cast<size_t>(dot - name) : n;
    std::vector<char> cur(m + 1, 0), nxt(m + 1, 0);
    cur[0] = 1;
    for (size_t i = 0;; i++) {
        const bool atEnd = i == n;
        for (size_t j = 0; j < m; j++) {
            if (!cur[j])
                continue;
            const Tok t = pat[j].tok;
            if (t == STAR || t == DOS_STAR || (t == DOS_QM && (atEnd || name[i] == '.')) ||
                (t == DOS_DOT && atEnd))
                cur[j + 1] = 1;
        }
        if (atEnd)
            return cur[m] != 0;
        const unsigned char c = static_cast<unsigned char>(name[i]);
        std::fill(nxt.begin(), nxt.end(), 0);
        bool any = false;
        for (size_t j = 0; j < m; j++) {
            if (!cur[j])
                continue;
            switch (pat[j].tok) {
            case LIT:
                if (Fold(c) == pat[j].ch)
                    nxt[j + 1] = any = true;
                break;
            case STAR:
                nxt[j] = any = true;
                break;
            case DOS_STAR:
                if (i < lastDot)
                    nxt[j] = any = true;
                break;
            case DOS_QM:
                if (c != '.')
                    nxt[j + 1] = any = true;
                break;
            case DOS_DOT:
                if (c == '.')
                    nxt[j + 1] = any = true;
                break;
            }
        }
        if (!any)
            return false;
        cur.swap(nxt);
    }
}

// Fills *fd for a directory entry. A link counts as what it points to; a
// link that points nowhere is neither file nor directory. False when the
// entry has gone since the directory was read.
bool Fill(DIR *dir, const char *name, DirectoryEntry *fd)
{
    struct stat st;
    const int dfd = dirfd(dir);
    if (fstatat(dfd, name, &st, 0) != 0 && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    uint32_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= kEntryDirectory;
    else if (!S_ISREG(st.st_mode))
        attr |= kEntryOther;
    if (name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        attr |= kEntryHidden;
    fd->attributes = attr;
    fd->lastWrite.sec = st.st_mtim.tv_sec;
    fd->lastWrite.nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    fd->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    snprintf(fd->name, sizeof fd->name, "%s", name);
    return true;
}

// A directory search in progress.
struct Search {
    DIR *dir;
    std::vector<Elem> pattern;
};

bool Next(Search *s, DirectoryEntry *fd)
{
    while (dirent *e = readdir(s->dir)) {
        if (Match(s->pattern, e->d_name) && Fill(s->dir, e->d_name, fd))
            return true;
    }
    return false;
}

} // namespace

bool MatchPattern(const char *pattern, const char *name)
{
    return Match(Compile(pattern), name);
}

FileHandle DirectorySearchOpen(const char *winPattern, DirectoryEntry *fd)
{
    std::string path = TranslatePath(winPattern);
    const size_t slash = path.rfind('/');
    const bool bare = slash == std::string::npos;
    const std::string dirPath = bare ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string last = bare ? path : path.substr(slash + 1);
    if (last.empty())
        return kNoFile;
    DIR *dir = nullptr;
    if (!Confined()) {
        dir = opendir(dirPath.c_str());
    } else if (last != "..") {
        // The pattern's directory part, as the host wrote it, resolves
        // beneath the root; the last part only filters its entries.
        const std::string win(winPattern);
        const size_t cut = win.find_last_of("\\/");
        const std::string winDir = cut == std::string::npos ? std::string() : win.substr(0, cut + 1);
        const int dfd = OpenPath(winDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dfd >= 0 && !(dir = fdopendir(dfd)))
            close(dfd);
    }
    if (!dir)
        return kNoFile;
    Search *s = new Search{dir, Compile(last.c_str())};
    if (!Next(s, fd)) {
        DirectorySearchClose(reinterpret_cast<FileHandle>(s));
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(s);
}

bool DirectorySearchNext(FileHandle h, DirectoryEntry *fd)
{
    if (h == kNoFile || h == 0)
        return false;
    return Next(reinterpret_cast<Search *>(h), fd);
}

bool DirectorySearchClose(FileHandle h)
{
    if (h == kNoFile || h == 0)
        return false;
    Search *s = reinterpret_cast<Search *>(h);
    if (s->dir)
        closedir(s->dir);
    delete s;
    return true;
}

bool ToLocalFileTime(const FileTime *ft, FileTime *local)
{
    // The offset in force at that moment, so that a summer time stays a
    // summer time when read in winter.
    const time_t t = static_cast<time_t>(ft->sec);
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        *local = *ft;
        return false;
    }
    local->sec = ft->sec + tm.tm_gmtoff;
    local->nsec = ft->nsec;
    return true;
}

bool ToDosDateTime(const FileTime *local, uint16_t *date, uint16_t *time)
{
    const time_t t = static_cast<time_t>(local->sec);
    struct tm tm;
    const bool ok = gmtime_r(&t, &tm) != nullptr;
    const int year = ok ? tm.tm_year + 1900 : 0;
    if (!ok ? local->sec < 0 : year < 1980) {
        *date = 0 << 9 | 1 << 5 | 1;
        *time = 0;
        return true;
    }
    if (!ok || year > 2107) {
        *date = 127 << 9 | 12 << 5 | 31;
        *time = 23 << 11 | 59 << 5 | 29;
        return true;
    }
    *date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return true;
}

} // namespace pf
