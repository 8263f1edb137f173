#include "common/hex_codec.h"

#include <cstring>

uint16_t BinToHexT[256];
uint8_t HexToBinT[65536];

static int DigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two characters read as a hexadecimal number. Only digits count: a pair
// that starts with anything else (white space, a sign, a zero byte) is 0,
// and a digit followed by a non-digit is that digit's value.
static uint8_t PairValue(int c1, int c2)
{
    const int d1 = DigitValue(c1);
    if (d1 < 0)
        return 0;
    const int d2 = DigitValue(c2);
    return static_cast<uint8_t>(d2 >= 0 ? d1 * 16 + d2 : d1);
}

// Whether the two characters at p are both hexadecimal digits. p[1] is read
// only when p[0] is not the terminating zero.
static bool IsPair(const char *p)
{
    return DigitValue(p[0]) >= 0 && DigitValue(p[1]) >= 0;
}

void BuildHexTables()
{
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++)
        BinToHexT[b] = static_cast<uint16_t>(static_cast<uint8_t>(digits[b >> 4]) |
                                              (static_cast<uint8_t>(digits[b & 15]) << 8));
    for (int c2 = 0; c2 < 256; c2++)
        for (int c1 = 0; c1 < 256; c1++)
            HexToBinT[c1 + 256 * c2] = PairValue(c1, c2);
}

static uint8_t Decode(const char *p)
{
    return HexToBinT[static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)];
}

static void Encode(char *p, uint8_t b)
{
    memcpy(p, &BinToHexT[b], 2); // little-endian: the two digits in order
}

int32_t HexWordCall(char *h, DispatchFn dispatch)
{
    // The layout pair must be two digits; an empty text or a lone character
    // holds none.
    if (!IsPair(h))
        return -1;
    const unsigned hdrLen = Decode(h);
    if (hdrLen == 0) {
        // All-hex: pair k becomes byte 2 + k, front to back, up to the zero
        // byte; a last character without a partner is left as it stands.
        unsigned char *blk = reinterpret_cast<unsigned char *>(h + 2);
        int n = 0;
        while (h[2 + 2 * n] != 0 && h[3 + 2 * n] != 0) {
            blk[n] = Decode(h + 2 + 2 * n);
            n++;
        }
        dispatch(n, blk);
        for (int k = n - 1; k >= 0; k--)
            Encode(h + 2 + 2 * k, blk[k]);
        return 0;
    }
    // Header layout: the length pairs and every header pair must be there
    // before anything is decoded. The raw data that follows may hold any
    // byte, zero included, so its length is the host's word for it.
    if (!IsPair(h + 2) || !IsPair(h + 4))
        return -1;
    for (unsigned i = 6; i < 6 + 2 * hdrLen; i++)
        if (h[i] == 0)
            return -1;
    const int dataLen = 256 * Decode(h + 2) + Decode(h + 4);
    // The header pairs are decoded back to front so that the block ends
    // exactly where the raw data begins.
    unsigned char *blk = reinterpret_cast<unsigned char *>(h + 6 + hdrLen);
    for (int k = static_cast<int>(hdrLen) - 1; k >= 0; k--)
        blk[k] = Decode(h + 6 + 2 * k);
    dispatch(dataLen + static_cast<int>(hdrLen), blk);
    for (unsigned k = 0; k < hdrLen; k++)
        Encode(h + 6 + 2 * k, blk[k]);
    return 0;
}
