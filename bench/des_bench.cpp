// Encryption and decryption of 16000-byte texts with three-key triple DES
// through commands 87 and 88, side by side in rounds (see rounds.h) with
// OpenSSL's own triple-DES ECB (EVP des-ede3-ecb, no padding) on the same
// texts. The library's figure includes its quoting of the answer, which
// the reference does not do.
#include "bench/rounds.h"
#include "core/library.h"

#include <zeip/zeip.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kLen = 16000;
// Room for the largest quoted answer.
constexpr size_t kBlock = ZEIP_HEADER_SIZE + offsetof(zeip_des_text, str) + 2 * 16384;
constexpr uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                              0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};

std::vector<uint8_t> RandomText()
{
    std::mt19937 rng(1);
    std::vector<uint8_t> v(kLen);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void SetLevel3()
{
    unsigned char b[ZEIP_HEADER_SIZE + sizeof(zeip_des_set_key)] = {};
    auto *k = reinterpret_cast<zeip_des_set_key *>(b + ZEIP_HEADER_SIZE);
    zeip_put16(b, ZEIP_CMD_DES_SET_KEY);
    zeip_put16(k->level, 3);
    memcpy(k->key, kKey, sizeof kKey);
    UVNTEP(sizeof b, b);
}

// Sends `len` bytes of `text` with command `cmd`; answers the result.
uint16_t RunText(std::vector<unsigned char> &b, uint16_t cmd, const uint8_t *text, size_t len)
{
    auto *t = reinterpret_cast<zeip_des_text *>(b.data() + ZEIP_HEADER_SIZE);
    zeip_put16(b.data(), cmd);
    zeip_put16(t->len, static_cast<uint16_t>(len));
    memcpy(t->str, text, len);
    UVNTEP(static_cast<int32_t>(b.size()), b.data());
    return zeip_get16(reinterpret_cast<const zeip_header *>(b.data())->result);
}

// One direction: the library's command against EVP on the same input.
void Figure(const char *name, uint16_t cmd, const std::vector<uint8_t> &in, bool encrypt,
            const std::vector<uint8_t> &evpIn)
{
    std::vector<unsigned char> b(kBlock);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kKey, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(kLen + 8);
    bool failed = false;
    auto library = [&] {
        return rounds::ForOneRound([&] {
            const uint16_t r = RunText(b, cmd, in.data(), in.size());
            failed |= r == ZEIP_RESULT_REFUSED;
            return 1.0;
        }, rounds::Timing::kThreadCpu);
    };
    auto plain = [&] {
        return rounds::ForOneRound([&] {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, evpIn.data(), kLen);
            return 1.0;
        }, rounds::Timing::kThreadCpu);
    };
    rounds::Result r = rounds::Compare(library, plain);
    // From texts per second to megabytes per second.
    r.library *= kLen / 1e6;
    r.plain *= kLen / 1e6;
    rounds::PrintFigure(name, "MB/s", r);
    if (failed)
        fprintf(stderr, "%s: the command refused the text\n", name);
    EVP_CIPHER_CTX_free(ctx);
}

} // namespace

int main()
{
    char root[] = "/tmp/zeip-bench-XXXXXX";
    setenv("ZEIP_ROOT", mkdtemp(root), 1);
    OnLoadUnload(nullptr, 1, nullptr);
    SetLevel3();

    const std::vector<uint8_t> text = RandomText();
    Figure("des encrypt", ZEIP_CMD_DES_ENCRYPT, text, true, text);

    // Decryption takes the quoted ciphertext; EVP takes the raw one.
    std::vector<unsigned char> b(kBlock);
    const uint16_t qlen = RunText(b, ZEIP_CMD_DES_ENCRYPT, text.data(), text.size());
    const std::vector<uint8_t> quoted(b.begin() + 6, b.begin() + 6 + qlen);
    std::vector<uint8_t> cipher(kLen + 8);
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kKey, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, cipher.data(), &n, text.data(), kLen);
        EVP_CIPHER_CTX_free(ctx);
    }
    Figure("des decrypt", ZEIP_CMD_DES_DECRYPT, quoted, false, cipher);

    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = std::string("rm -rf ") + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
