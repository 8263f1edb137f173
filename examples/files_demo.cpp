// A database host using the host's file system through the library: it
// writes a text file with the text write, lists the file's directory, and
// reads the file back with the plain, the text and the exact read.
//
//   files_demo [path/to/libzeip.so] [directory]
//
// The directory is a path in the database's own form, such as "\demo"; a
// rooted path lands under $ZEIP_ROOT.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "host_block.h"

namespace {

RawEntry uvntep;

// A command block big enough for the largest read through UVNTEP.
struct Block : HostBlock {
    Block() : HostBlock(0, offsetof(zeip_file_write, buf) + ZEIP_READ_LIMIT) {}
    zeip_file_handle *file() { return rec<zeip_file_handle>(); }
    uint16_t CallPath(uint16_t cmd, const std::string &path)
    {
        memcpy(file()->buf, path.c_str(), path.size() + 1);
        return run(uvntep, cmd);
    }
    uint16_t CallHandle(uint16_t cmd, uint16_t h)
    {
        zeip_put16(file()->handle, h);
        return run(uvntep, cmd);
    }
};

// The bytes as text, with the bytes that matter here named.
std::string Show(const unsigned char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        char hex[8];
        switch (p[i]) {
        case 0x0A: s += "<LF>"; break;
        case 0x0D: s += "<CR>"; break;
        case 0xFE: s += "<FE>"; break;
        default:
            if (p[i] >= 0x20 && p[i] < 0x7F) {
                s += static_cast<char>(p[i]);
            } else {
                snprintf(hex, sizeof hex, "<%02X>", p[i]);
                s += hex;
            }
        }
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const char *lib = argc > 1 ? argv[1] : "build/lib/libzeip.so";
    const std::string dir = argc > 2 ? argv[2] : "\\demo";
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", lib, dlerror());
        return 1;
    }
    uvntep = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP"));
    if (!uvntep) {
        fprintf(stderr, "UVNTEP is missing\n");
        return 1;
    }
    const std::string file = dir + "\\notes.txt";
    Block b;

    // Three attributes, the last holding a 0xFF byte, as the database
    // holds them: separated by attribute marks (0xFE).
    const std::string text = "first line\xFEsecond line\xFEmarked \xFF byte";
    uint16_t fh = b.CallPath(ZEIP_CMD_FILE_CREATE, file);
    printf("Create %s (command 111) -> handle %d\n", file.c_str(), static_cast<int16_t>(fh));
    if (fh >= 100)
        return 1;
    zeip_put16(b.rec<zeip_file_write>()->len, static_cast<uint16_t>(text.size()));
    memcpy(b.rec<zeip_file_write>()->buf, text.data(), text.size());
    const uint16_t wrote = b.CallHandle(ZEIP_CMD_FILE_WRITE_TEXT, fh);
    printf("Text write (command 113) of %zu bytes: %s\n", text.size(),
           Show(reinterpret_cast<const unsigned char *>(text.data()), text.size()).c_str());
    printf("  -> %u bytes written to the file\n", wrote);
    b.CallHandle(ZEIP_CMD_FILE_CLOSE, fh);

    const std::string pattern = dir + "\\*.*";
    printf("\nListing %s (commands 100 and 101):\n", pattern.c_str());
    uint16_t ln = b.CallPath(ZEIP_CMD_DIR_FIRST, pattern);
    while (ln < 100) {
        printf("  [%u] %s\n", ln, reinterpret_cast<const char *>(b.file()->buf));
        ln = b.CallHandle(ZEIP_CMD_DIR_NEXT, ln);
    }

    struct {
        uint16_t cmd;
        const char *what;
    } reads[] = {
        {ZEIP_CMD_FILE_READ, "plain read (104): 0xFF becomes 0x7F"},
        {ZEIP_CMD_FILE_READ_TEXT, "text read (105): LF becomes <FE>, CR is dropped, 0xFF becomes 0x7F"},
        {ZEIP_CMD_FILE_READ_EXACT, "exact read (106): the bytes as they are"},
    };
    for (auto &r : reads) {
        fh = b.CallPath(ZEIP_CMD_FILE_OPEN, file);
        printf("\nOpen (command 103) -> handle %d; %s\n", static_cast<int16_t>(fh), r.what);
        for (;;) {
            const uint16_t n = b.CallHandle(r.cmd, fh);
            printf("  -> %u bytes", n);
            if (n == 0) {
                printf(" (end of file)\n");
                break;
            }
            printf(": %s\n", Show(b.file()->buf, n).c_str());
        }
        b.CallHandle(ZEIP_CMD_FILE_CLOSE, fh);
    }
    dlclose(h);
    return 0;
}
