// Host services seen from a database host: a text encrypted with triple DES
// and handed back quoted, then dequoted and decrypted; and a message passed
// from one caller to another through the library's message buffer.
//
//   services_demo [path/to/libzeip.so]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include "host_block.h"

namespace {

// Set in main from dlsym before Encryption and Messages run.
RawEntry uvntep;

// A command block with room for the largest quoted answer.
struct Block : HostBlock {
    uint16_t code;
    // Every Block, message blocks included, has room after the text fields for a 32768-byte
    // answer.
    explicit Block(uint16_t cmd) : HostBlock(cmd, offsetof(zeip_des_text, str) + 32768), code(cmd) {}
    uint16_t Call() { return run(uvntep, code); }
};

void Hex(const char *label, const unsigned char *p, size_t n)
{
    printf("  %-22s", label);
    for (size_t i = 0; i < n; i++)
        printf("%02X%s", p[i], (i + 1) % 24 == 0 && i + 1 < n ? "\n                          " : " ");
    printf("(%zu bytes)\n", n);
}

void Text(const char *label, const unsigned char *p, size_t n)
{
    printf("  %-22s\"", label);
    for (size_t i = 0; i < n; i++)
        if (p[i] >= 0x20 && p[i] < 0x7F)
            printf("%c", p[i]);
        else
            printf("\\x%02X", p[i]);
    printf("\" (%zu bytes)\n", n);
}

void Encryption()
{
    printf("Encryption, three-key triple DES (level 3):\n");
    // A fixed 24-byte key used at level 3.
    const unsigned char key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                                   0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    Block set(ZEIP_CMD_DES_SET_KEY);
    auto *k = set.rec<zeip_des_set_key>();
    zeip_put16(k->level, 3);
    memcpy(k->key, key, sizeof key);
    Hex("key", key, sizeof key);
    printf("  command 86 (set level 3) -> result %d\n", static_cast<int16_t>(set.Call()));

    const std::string plain = "Invoice 4723: 3 crates, due Friday";
    Block enc(ZEIP_CMD_DES_ENCRYPT);
    // Encryption works in place: the plaintext goes into str and the quoted answer replaces it
    // there.
    unsigned char *quoted = enc.rec<zeip_des_text>()->str;
    zeip_put16(enc.rec<zeip_des_text>()->len, static_cast<uint16_t>(plain.size()));
    memcpy(quoted, plain.data(), plain.size());
    Text("plaintext", quoted, plain.size());
    const uint16_t qlen = enc.Call();
    printf("  command 87 (encrypt)   -> result %u: the ciphertext of %zu bytes (the text raised to a\n"
           "                            multiple of 8), quoted\n",
           qlen, (plain.size() + 7) / 8 * 8);
    Hex("quoted ciphertext", quoted, qlen);
    // Counts the 0xFA escape bytes and any 00 or FF bytes in the quoted answer.
    int escapes = 0, forbidden = 0;
    for (int i = 0; i < qlen; i++) {
        escapes += quoted[i] == 0xFA;
        forbidden += quoted[i] == 0x00 || quoted[i] == 0xFF;
    }
    printf("  escapes in the answer: %d (FA 01, FA 02 and FA 03 stand for the bytes FA, 00 and FF);\n"
           "  bytes 00 or FF in the answer: %d\n",
           escapes, forbidden);

    Block dec(ZEIP_CMD_DES_DECRYPT);
    unsigned char *text = dec.rec<zeip_des_text>()->str;
    zeip_put16(dec.rec<zeip_des_text>()->len, qlen);
    memcpy(text, quoted, qlen);
    // The answer length includes the fill after the text, so only the first plain.size() bytes are
    // compared.
    const uint16_t plen = dec.Call();
    printf("  command 88 (dequote, decrypt) -> result %u\n", plen);
    Text("decrypted", text, plen);
    const bool same = plen >= plain.size() && memcmp(text, plain.data(), plain.size()) == 0;
    printf("  the first %zu bytes are the plaintext: %s; the rest is the fill that followed it\n",
           plain.size(), same ? "yes" : "NO");

    // Runs the same block again with the level set back to 0.
    zeip_put16(k->level, 0);
    set.Call();
}

void Messages()
{
    printf("Message buffer, two callers in two threads:\n");
    const char *messages[] = {"PRICE UPDATE;", "ITEM 17 SOLD;", "SHUTDOWN AT 18:00;"};
    std::string expected;
    for (const char *m : messages)
        expected += m;

    std::vector<std::string> wrote;
    // wrote is touched only by the writer thread until the join below.
    std::thread writer([&] {
        for (const char *m : messages) {
            Block w(ZEIP_CMD_MSG_WRITE);
            const size_t n = strlen(m);
            zeip_put16(w.rec<zeip_msg_write>()->len, static_cast<uint16_t>(n));
            memcpy(w.rec<zeip_msg_write>()->buf, m, n);
            w.Call();
            wrote.push_back(m);
        }
    });

    std::vector<std::string> answers;
    std::string got;
    // got and answers are touched only by the reader until it is joined.
    std::thread reader([&] {
        // Reads until everything has arrived, pausing briefly whenever the
        // buffer is empty.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The five-second limit ends the reader even if not every byte arrives.
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
            Block r(ZEIP_CMD_MSG_READ);
            const uint16_t n = r.Call();
            // A result of 0 means the buffer is empty for now, so the reader sleeps 1 ms and tries
            // again.
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // A read may hold part of a message or several messages, so only the joined text is
            // compared with expected.
            answers.emplace_back(reinterpret_cast<char *>(r.rec<zeip_msg_read>()->buf), n);
            got += answers.back();
        }
    });
    // Both threads are joined before their vectors are printed.
    writer.join();
    reader.join();

    for (const std::string &m : wrote)
        printf("  caller A wrote (command 75)  \"%s\"\n", m.c_str());
    for (const std::string &a : answers)
        printf("  caller B read  (command 76)  \"%s\" (%zu bytes)\n", a.c_str(), a.size());
    printf("  the buffer keeps no boundaries: a read hands out what has been written so far, in order\n");
    printf("  everything arrived in order: %s\n", got == expected ? "yes" : "NO");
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
    uvntep = reinterpret_cast<RawEntry>(dlsym(lib, "UVNTEP"));
    if (!uvntep) {
        fprintf(stderr, "UVNTEP is missing\n");
        return 1;
    }
    printf("Loaded %s\n", path);
    Encryption();
    Messages();
    dlclose(lib);
    printf("Unloaded.\n");
    return 0;
}
