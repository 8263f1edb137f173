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

#include <zeip/zeip.h>

namespace {

// The library is loaded at run time: its entry points are reached through
// pointers of the declared types.
using RawEntry = decltype(&::UVNTEP);
using MentorEntry = decltype(&::MentorEP);
using QmEntry = decltype(&::QmEP);

void Hex(const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++)
        printf("%02X%s", p[i], i + 1 < n ? " " : "");
}

void Show(const char *via, uint16_t code, const unsigned char *b)
{
    auto *h = reinterpret_cast<const zeip_header *>(b);
    printf("  %-9s cmd %3u -> marker %02X %02X, result %d", via, code, h->cmnd[0], h->cmnd[1],
           static_cast<int16_t>(zeip_get16(h->result)));
    const unsigned char *d = b + ZEIP_HEADER_SIZE;
    if (code == ZEIP_CMD_CONFIG) {
        auto *c = reinterpret_cast<const zeip_config *>(d);
        printf(", ports %u from %u, %u free, buffers %u", zeip_get16(c->no_ports), zeip_get16(c->p_no_start),
               zeip_get32(c->avail_ports), zeip_get32(c->avail_bufs));
    } else if (code == ZEIP_CMD_VERSION) {
        auto *v = reinterpret_cast<const zeip_version *>(d);
        printf(", version \"%.12s\" + ", reinterpret_cast<const char *>(v->str));
        Hex(v->str + 12, 8);
    } else if (code == ZEIP_CMD_GET_VERSION)
        printf(", \"%s\"", reinterpret_cast<const char *>(reinterpret_cast<const zeip_get_version *>(d)->ver));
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
    auto table = static_cast<const zeip_hex_entry *>(dlsym(lib, "PxEntryTbl"));
    if (!mentor || !uvntep || !udntep || !qmep || !table) {
        fprintf(stderr, "an entry point is missing\n");
        return 1;
    }
    printf("Loaded %s\n", path);

    printf("Raw command blocks:\n");
    for (uint16_t code : {ZEIP_CMD_CONFIG, ZEIP_CMD_VERSION, ZEIP_CMD_GET_VERSION}) {
        unsigned char b[ZEIP_BLOCK_SIZE];
        auto fresh = [&] {
            memset(b, 0, sizeof b);
            zeip_put16(b, code);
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
        table[ZEIP_PX_HEX_SLOT](text);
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
