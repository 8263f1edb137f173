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

namespace {

using RawEntry = void (*)(int32_t, unsigned char *);
RawEntry uvntep;

// A command block big enough for the largest read through UVNTEP.
struct Block {
    std::vector<unsigned char> b = std::vector<unsigned char>(4 + 4 + 16000);
    unsigned char *data() { return b.data() + 4; }
    void Put16(size_t off, uint16_t v)
    {
        b[off] = static_cast<unsigned char>(v >> 8);
        b[off + 1] = static_cast<unsigned char>(v);
    }
    uint16_t Call(uint16_t cmd)
    {
        Put16(0, cmd);
        uvntep(static_cast<int32_t>(b.size()), b.data());
        return static_cast<uint16_t>(b[2] << 8 | b[3]);
    }
    uint16_t CallPath(uint16_t cmd, const std::string &path)
    {
        memcpy(data() + 2, path.c_str(), path.size() + 1);
        return Call(cmd);
    }
    uint16_t CallHandle(uint16_t cmd, uint16_t h)
    {
        Put16(4, h);
        return Call(cmd);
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
    uint16_t fh = b.CallPath(111, file);
    printf("Create %s (command 111) -> handle %d\n", file.c_str(), static_cast<int16_t>(fh));
    if (fh >= 100)
        return 1;
    b.Put16(6, static_cast<uint16_t>(text.size()));
    memcpy(b.data() + 4, text.data(), text.size());
    const uint16_t wrote = b.CallHandle(113, fh);
    printf("Text write (command 113) of %zu bytes: %s\n", text.size(),
           Show(reinterpret_cast<const unsigned char *>(text.data()), text.size()).c_str());
    printf("  -> %u bytes written to the file\n", wrote);
    b.CallHandle(107, fh);

    const std::string pattern = dir + "\\*.*";
    printf("\nListing %s (commands 100 and 101):\n", pattern.c_str());
    uint16_t ln = b.CallPath(100, pattern);
    while (ln < 100) {
        printf("  [%u] %s\n", ln, reinterpret_cast<const char *>(b.data() + 2));
        ln = b.CallHandle(101, ln);
    }

    struct {
        uint16_t cmd;
        const char *what;
    } reads[] = {
        {104, "plain read (104): 0xFF becomes 0x7F"},
        {105, "text read (105): LF becomes <FE>, CR is dropped, 0xFF becomes 0x7F"},
        {106, "exact read (106): the bytes as they are"},
    };
    for (auto &r : reads) {
        fh = b.CallPath(103, file);
        printf("\nOpen (command 103) -> handle %d; %s\n", static_cast<int16_t>(fh), r.what);
        for (;;) {
            const uint16_t n = b.CallHandle(r.cmd, fh);
            printf("  -> %u bytes", n);
            if (n == 0) {
                printf(" (end of file)\n");
                break;
            }
            printf(": %s\n", Show(b.data() + 2, n).c_str());
        }
        b.CallHandle(107, fh);
    }
    dlclose(h);
    return 0;
}
