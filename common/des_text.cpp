// DES encryption of text and its quoted form. The block cipher is
// libcrypto's; the state is one level and key for every caller, changed only
// inside the library's critical section.
#include "common/des_text.h"

// The low-level DES interface is deprecated in OpenSSL 3 but is the one this
// module is built on; this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

namespace {

constexpr int kQuotedMax = 2 * kDesTextWork;
constexpr uint8_t kEsc = 0xFA;

int CurLevel;
uint8_t CurKey[24];
DES_key_schedule ks[3];
uint8_t lbuf[kDesTextWork];

// Bytes of key material each level uses: one 8-byte key per schedule.
int KeyBytes(int level)
{
    return level == 3 ? 24 : level == 2 ? 16 : 8;
}

inline void Ecb(uint8_t *p, DES_key_schedule *k, int enc)
{
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock *>(p), reinterpret_cast<DES_cblock *>(p), k, enc);
}

// The third key of triple DES: two-key triple DES uses the first again.
DES_key_schedule *Third()
{
    return CurLevel == 2 ? &ks[0] : &ks[2];
}

// Triple DES of one block in a single call: encrypt with the first key,
// decrypt with the second, encrypt with the third (the reverse to decrypt),
// with one initial and one final permutation instead of three of each.
inline void Ecb3(uint8_t *p, DES_key_schedule *third, int enc)
{
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock *>(p), reinterpret_cast<DES_cblock *>(p), &ks[0], &ks[1], third,
                     enc);
}

} // namespace

int DesTextSetKey(int level, const uint8_t *key)
{
    if (level < 0 || level > 3)
        return -1;
    if (level == 0) {
        CurLevel = 0;
        return 0;
    }
    const int n = KeyBytes(level);
    if (level == CurLevel && memcmp(key, CurKey, static_cast<size_t>(n)) == 0)
        return 0;
    CurLevel = level;
    for (int i = 0; i < n / 8; i++) {
        DES_cblock k;
        memcpy(k, key + 8 * i, sizeof k);
        DES_set_key_unchecked(&k, &ks[i]);
    }
    memcpy(CurKey, key, static_cast<size_t>(n));
    return 0;
}

int DesTextEncrypt(int len, uint8_t *buf)
{
    const int m = (len + 7) & ~7;
    if (len < 0 || m > kDesTextWork)
        return -1;
    switch (CurLevel) {
    case 1:
        for (int i = 0; i < m; i += 8)
            Ecb(buf + i, &ks[0], DES_ENCRYPT);
        break;
    case 2:
    case 3: {
        DES_key_schedule *third = Third();
        for (int i = 0; i < m; i += 8)
            Ecb3(buf + i, third, DES_ENCRYPT);
        break;
    }
    default:
        break;
    }
    return m;
}

int DesTextDecrypt(int len, uint8_t *buf)
{
    if (len < 0 || len % 8 != 0)
        return -1;
    switch (CurLevel) {
    case 1:
        for (int i = 0; i < len; i += 8)
            Ecb(buf + i, &ks[0], DES_DECRYPT);
        break;
    case 2:
    case 3: {
        DES_key_schedule *third = Third();
        for (int i = 0; i < len; i += 8)
            Ecb3(buf + i, third, DES_DECRYPT);
        break;
    }
    default:
        break;
    }
    return len;
}

int DesTextQuote(int len, uint8_t *buf)
{
    if (len < 0 || len > kDesTextWork)
        return -1;
    memcpy(lbuf, buf, static_cast<size_t>(len));
    uint8_t *out = buf;
    for (int i = 0; i < len; i++) {
        const uint8_t b = lbuf[i];
        if (b == kEsc) {
            *out++ = kEsc;
            *out++ = 0x01;
        } else if (b == 0x00) {
            *out++ = kEsc;
            *out++ = 0x02;
        } else if (b == 0xFF) {
            *out++ = kEsc;
            *out++ = 0x03;
        } else {
            *out++ = b;
        }
    }
    return static_cast<int>(out - buf);
}

int DesTextQuotedLength(int len, const uint8_t *buf)
{
    int n = len;
    for (int i = 0; i < len; i++)
        if (buf[i] == kEsc || buf[i] == 0x00 || buf[i] == 0xFF)
            n++;
    return n;
}

int DesTextDequote(int len, uint8_t *buf)
{
    if (len < 0 || len > kQuotedMax)
        return -1;
    int n = 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = buf[i];
        if (b == kEsc) {
            // An unknown code, or an escape byte at the very end, writes
            // nothing.
            if (++i == len)
                break;
            switch (buf[i]) {
            case 0x01: b = kEsc; break;
            case 0x02: b = 0x00; break;
            case 0x03: b = 0xFF; break;
            default: continue;
            }
        }
        // Refused before the block is touched: the decoded text would not
        // fit the work area.
        if (n == kDesTextWork)
            return -1;
        lbuf[n++] = b;
    }
    memcpy(buf, lbuf, static_cast<size_t>(n));
    return n;
}
