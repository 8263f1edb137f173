// A database host in miniature: loads the library with dlopen, finds its
// entry points by name, and sends the configuration, version and
// get-version commands through each of them, printing what came back.
//
//   host_demo [path/to/libzeip.so]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

using RawEntry = void (*)(int32_t, unsigned char *);
using MentorEntry = void (*)(unsigned char *);
using QmEntry = int32_t (*)(int32_t, unsigned char *);
using PxEntry = int32_t (*)(char *);

uint16_t Be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Hex(const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++)
        printf("%02X%s", p[i], i + 1 < n ? " " : "");
}

void Show(const char *via, uint16_t code, const unsigned char *b)
{
    printf("  %-9s cmd %3u -> marker %02X %02X, result %d", via, code, b[0], b[1],
           static_cast<int16_t>(Be16(b + 2)));
    const unsigned char *d = b + 4;
    if (code == 1)
        printf(", ports %u from %u, %u free, buffers %u", Be16(d + 2), Be16(d), Be32(d + 78), Be32(d + 82));
    else if (code == 89) {
        printf(", version \"%.12s\" + ", reinterpret_cast<const char *>(d));
        Hex(d + 12, 8);
    } else if (code == 110)
        printf(", \"%s\"", reinterpret_cast<const char *>(d));
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "build/lib/libzeip.so";
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto mentor = reinterpret_cast<MentorEntry>(dlsym(lib, "MentorEP"));
    auto uvntep = reinterpret_cast<RawEntry>(dlsym(lib, "UVNTEP"));
    auto udntep = reinterpret_cast<RawEntry>(dlsym(lib, "UDNTEP"));
    auto qmep = reinterpret_cast<QmEntry>(dlsym(lib, "QmEP"));
    auto table = static_cast<PxEntry *>(dlsym(lib, "PxEntryTbl"));
    if (!mentor || !uvntep || !udntep || !qmep || !table) {
        fprintf(stderr, "an entry point is missing\n");
        return 1;
    }
    printf("Loaded %s\n", path);

    printf("Raw command blocks:\n");
    for (uint16_t code : {1, 89, 110}) {
        unsigned char b[4 + 1954];
        auto fresh = [&] {
            memset(b, 0, sizeof b);
            b[0] = static_cast<unsigned char>(code >> 8);
            b[1] = static_cast<unsigned char>(code);
        };
        fresh();
        mentor(b);
        Show("MentorEP", code, b);
        fresh();
        uvntep(sizeof b, b);
        Show("UVNTEP", code, b);
        fresh();
        udntep(sizeof b, b);
        Show("UDNTEP", code, b);
        fresh();
        qmep(sizeof b, b);
        Show("QmEP", code, b);
    }

    printf("Hex-word text through PxEntryTbl slot 1:\n");
    struct {
        const char *text;
        int rawAnswer; // bytes of answer data after the header, sent back raw
    } requests[] = {
        {"00006E0000" "00000000000000000000000000000000", 0}, // all-hex get-version
        {"00000100000000" "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000", 0}, // all-hex configuration, padded
        // Header layout: the data length gives the raw room after the header.
        {"040010006E0000", 9},                          // get-version, 16 raw bytes
        {"04001400590000", 20},                         // version, 20 raw bytes
    };
    for (auto &r : requests) {
        char text[512] = {};
        strcpy(text, r.text);
        table[1](text);
        printf("  sent     %s\n  received ", r.text);
        if (r.rawAnswer == 0) {
            printf("%s\n", text);
            continue;
        }
        printf("%.14s + raw ", text);
        for (int i = 0; i < r.rawAnswer; i++) {
            unsigned char c = static_cast<unsigned char>(text[14 + i]);
            if (c >= 0x20 && c < 0x7F)
                printf("%c", c);
            else
                printf("\\x%02X", c);
        }
        printf("\n");
    }
    dlclose(lib);
    printf("Unloaded.\n");
    return 0;
}
