// Encryption through commands 86 to 88: published DES and triple-DES
// answers, agreement with OpenSSL's EVP ciphers on random texts, the quoted
// form, and the lengths that are refused.
#include "support/host.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>

using namespace zt;

namespace {

using Bytes = std::vector<uint8_t>;

// Room for the largest quoted answer: twice 16384 bytes.
constexpr size_t kBig = 4 + 2 + 2 * 16384;

Bytes FromHex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes Str(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The quoted form, written out independently of the library.
Bytes Quote(const Bytes &in)
{
    Bytes out;
    for (uint8_t b : in) {
        if (b == 0xFA || b == 0x00 || b == 0xFF) {
            out.push_back(0xFA);
            out.push_back(b == 0xFA ? 1 : b == 0x00 ? 2 : 3);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

uint16_t Set(uint16_t level, const Bytes &key)
{
    Block b(kCmdDesSet);
    b.put16(4, level);
    memcpy(b.data() + 2, key.data(), std::min<size_t>(key.size(), 24));
    return Call(b);
}

struct Answer {
    uint16_t result;
    Bytes text;  // the answer, as long as the result says (or `look` bytes)
};

// Sends `text` with `after` in the bytes that follow it in the block.
Answer Send(uint16_t cmd, const Bytes &text, const Bytes &after = {}, size_t look = 0, size_t size = kBig,
           size_t len = SIZE_MAX)
{
    Block b(cmd, size);
    b.put16(4, static_cast<uint16_t>(len == SIZE_MAX ? text.size() : len));
    std::copy(text.begin(), text.end(), b.data() + 2);
    std::copy(after.begin(), after.end(), b.data() + 2 + text.size());
    Answer a;
    a.result = Call(b);
    const size_t n = look ? look : (a.result < 0x8001 ? a.result : 0);
    a.text.assign(b.data() + 2, b.data() + 2 + n);
    return a;
}

Answer Encrypt(const Bytes &text, const Bytes &after = {}, size_t look = 0)
{
    return Send(kCmdDesEncrypt, text, after, look);
}

Answer Decrypt(const Bytes &quoted, size_t look = 0)
{
    return Send(kCmdDesDecrypt, quoted, {}, look);
}

class Des : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        ASSERT_EQ(Set(0, Bytes(24, 0)), 0);
    }
};

} // namespace

TEST_F(Des, PublishedKnownAnswers)
{
    struct {
        uint16_t level;
        const char *key, *plain, *cipher;
    } cases[] = {
        {1, "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        // The low bit of each key byte is parity and does not count.
        {1, "123456789ABCDEF0", "0123456789ABCDEF", "85E813540F0AB405"},
        {1, "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {1, "0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        {1, "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {3, "010101010101010101010101010101010101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {3, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
         "54686520717566636B2062726F776E20666F78206A756D70", // "The qufck brown fox jump"
         "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(Set(c.level, FromHex(c.key)), 0);
        const Bytes quoted = Quote(FromHex(c.cipher));
        Answer e = Encrypt(FromHex(c.plain));
        EXPECT_EQ(e.result, quoted.size()) << c.key;
        EXPECT_EQ(e.text, quoted) << c.key;
        Answer d = Decrypt(e.text);
        EXPECT_EQ(d.result, FromHex(c.plain).size()) << c.key;
        EXPECT_EQ(d.text, FromHex(c.plain)) << c.key;
    }
}

TEST_F(Des, CiphertextZerosComeBackEscaped)
{
    ASSERT_EQ(Set(1, FromHex("0E329232EA6D0D73")), 0);
    Answer e = Encrypt(FromHex("8787878787878787"));
    EXPECT_EQ(e.result, 16);
    Bytes want;
    for (int i = 0; i < 8; i++)
        want.insert(want.end(), {0xFA, 0x02});
    EXPECT_EQ(e.text, want);
}

TEST_F(Des, LevelThreeWithOneKeyThriceIsSingleDes)
{
    std::mt19937 rng(7);
    Bytes key(8), text(64);
    for (auto &b : key)
        b = static_cast<uint8_t>(rng());
    for (auto &b : text)
        b = static_cast<uint8_t>(rng());
    ASSERT_EQ(Set(1, key), 0);
    Answer single = Encrypt(text);
    Bytes thrice = key;
    thrice.insert(thrice.end(), key.begin(), key.end());
    thrice.insert(thrice.end(), key.begin(), key.end());
    ASSERT_EQ(Set(3, thrice), 0);
    Answer triple = Encrypt(text);
    EXPECT_EQ(triple.result, single.result);
    EXPECT_EQ(triple.text, single.text);
    EXPECT_NE(single.text, Quote(text));
}

namespace {

// The same blocks through OpenSSL's EVP interface.
Bytes EvpEncrypt(const char *cipher, const Bytes &key, const uint8_t *in, size_t n)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    EXPECT_NE(c, nullptr) << cipher;
    if (!c)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(n + 8);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    out.resize(static_cast<size_t>(len + fin));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

} // namespace

TEST_F(Des, RandomTextsMatchEvpAndDecryptWithTheirFill)
{
    // Single DES lives in OpenSSL's legacy provider.
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(deflt, nullptr);
    // Level 0 only quotes: its reference is the text itself.
    struct {
        uint16_t level;
        const char *cipher;
        size_t keyLen;
    } levels[] = {{0, nullptr, 24}, {1, "DES-ECB", 8}, {2, "DES-EDE-ECB", 16}, {3, "DES-EDE3-ECB", 24}};
    std::mt19937 rng(2024);
    for (auto &lv : levels) {
        for (int k = 0; k < 3; k++) {
            Bytes key(lv.keyLen);
            for (auto &b : key)
                b = static_cast<uint8_t>(rng());
            ASSERT_EQ(Set(lv.level, key), 0);
            for (size_t len : {0, 1, 5, 7, 8, 9, 13, 64, 1000, 16384}) {
                Bytes text(len), fill(8);
                for (auto &b : text)
                    b = static_cast<uint8_t>(rng());
                for (auto &b : fill)
                    b = static_cast<uint8_t>(rng());
                // The fill up to a multiple of 8 is whatever follows the text.
                const size_t m = (len + 7) / 8 * 8;
                Bytes block = text;
                block.insert(block.end(), fill.begin(), fill.begin() + static_cast<long>(m - len));
                const Bytes want = Quote(lv.cipher ? EvpEncrypt(lv.cipher, key, block.data(), m) : block);
                const std::string what = "level " + std::to_string(lv.level) + " key " + std::to_string(k) +
                                         " length " + std::to_string(len);
                Answer e = Encrypt(text, fill);
                EXPECT_EQ(e.result, want.size()) << what;
                EXPECT_EQ(e.text, want) << what;
                for (uint8_t b : e.text)
                    ASSERT_TRUE(b != 0x00 && b != 0xFF) << what;
                Answer d = Decrypt(e.text);
                EXPECT_EQ(d.result, m) << what;
                EXPECT_EQ(d.text, block) << what;
            }
        }
    }
    OSSL_PROVIDER_unload(deflt);
    OSSL_PROVIDER_unload(legacy);
}

TEST_F(Des, LevelZeroQuotesWithoutEncrypting)
{
    // 'abc' and the five bytes after it.
    Answer e = Encrypt(Str("abc"), Str("defgh"));
    EXPECT_EQ(e.result, 8);
    EXPECT_EQ(e.text, Str("abcdefgh"));
    Answer zeros = Encrypt(Str("abc"), Bytes(5, 0));
    EXPECT_EQ(zeros.result, 13);
    EXPECT_EQ(zeros.text, Quote(Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    Answer esc = Encrypt(Bytes{0x00, 0xFA, 0xFF, 'x', 0xFB, 0xFE, 0x01, 0x02});
    EXPECT_EQ(esc.text, (Bytes{0xFA, 0x02, 0xFA, 0x01, 0xFA, 0x03, 'x', 0xFB, 0xFE, 0x01, 0x02}));
    EXPECT_EQ(Encrypt({}).result, 0);
}

TEST_F(Des, DequotingDropsUnknownEscapes)
{
    // An unknown code drops both bytes; a final escape byte writes nothing.
    Answer d = Decrypt(Bytes{'a', 'b', 0xFA, 0x01, 'c', 0xFA, 0x09, 'd', 'e', 'f', 0xFA, 0x03, 0xFA});
    EXPECT_EQ(d.result, 8);
    EXPECT_EQ(d.text, (Bytes{'a', 'b', 0xFA, 'c', 'd', 'e', 'f', 0xFF}));
}

TEST_F(Des, DecryptRefusals)
{
    // Dequoted to 12 bytes, not a multiple of 8: the block holds them.
    const Bytes twelve{0, 'w', 'e', 'l', 'v', 'e', ' ', 'b', 'y', 't', 'e', 's'};
    Answer d = Decrypt(Quote(twelve), 12);
    EXPECT_EQ(d.result, 0xFFFF);
    EXPECT_EQ(d.text, twelve);

    // More than 32768 quoted bytes, or more than 16384 decoded: refused
    // before the block is touched.
    for (size_t n : {32769, 32768, 16386}) {
        Bytes big(n, 'A');
        big[0] = 'B';
        big[n - 1] = 0xFA; // would be dropped
        Answer r = Send(kCmdDesDecrypt, big, {}, n, kBig + 8);
        EXPECT_EQ(r.result, 0xFFFF) << n;
        EXPECT_EQ(r.text, big) << n;
    }
    // 16384 decoded bytes is the most.
    Bytes most(16385, 'A');
    most.back() = 0xFA;
    EXPECT_EQ(Decrypt(most).result, 16384);
}

TEST_F(Des, EncryptRefusesTextsBeyondTheWorkArea)
{
    ASSERT_EQ(Set(1, FromHex("133457799BBCDFF1")), 0);
    const uint16_t most = Encrypt(Bytes(16384, 'p')).result;
    EXPECT_GE(most, 16384);
    EXPECT_LE(most, 2 * 16384);
    for (size_t len : {16385, 65535}) {
        // Refused whole: nothing is encrypted.
        Bytes text(std::min<size_t>(len, 16400), 'p');
        Answer r = Send(kCmdDesEncrypt, text, {}, text.size(), kBig + 16, len);
        EXPECT_EQ(r.result, 0xFFFF) << len;
        EXPECT_EQ(r.text, text) << len;
    }
}

TEST_F(Des, SetAcceptsLevelsZeroToThreeOnly)
{
    const Bytes key = FromHex("133457799BBCDFF1" "0123456789ABCDEF" "FEDCBA9876543210");
    const Bytes text = FromHex("0123456789ABCDEF");
    for (uint16_t level : {0, 1, 2, 3})
        EXPECT_EQ(Set(level, key), 0) << level;
    ASSERT_EQ(Set(1, key), 0);
    const Answer one = Encrypt(text);
    EXPECT_EQ(one.text, Quote(FromHex("85E813540F0AB405")));
    // Any other level is refused and leaves level and key as they were.
    for (uint16_t level : {4, 255, 0xFFFF}) {
        EXPECT_EQ(Set(level, Bytes(24, 0x55)), 0xFFFF) << level;
        EXPECT_EQ(Encrypt(text).text, one.text) << level;
    }
    // Level 0 turns encryption off until a level is set again.
    ASSERT_EQ(Set(0, Bytes(24, 0x55)), 0);
    EXPECT_EQ(Encrypt(text).text, text);
    ASSERT_EQ(Set(1, key), 0);
    EXPECT_EQ(Encrypt(text).text, one.text);
    // A new key at the same level takes effect.
    ASSERT_EQ(Set(1, FromHex("0123456789ABCDEF")), 0);
    EXPECT_EQ(Encrypt(FromHex("4E6F772069732074")).text, Quote(FromHex("3FA40E8A984D4815")));
}
