// The hex-word form, in place in the host's text, through D3NTEP and the
// entry table.
#include "support/host.h"

#include "common/hex_codec.h"
#include "core/library.h"

#include <cstring>

using namespace zt;

extern "C" int32_t (*const PxEntryTbl[259])(char *);

namespace {

class HexWord : public LibTest {
protected:
    // Runs `text` (with room for `extra` bytes after its zero byte) through
    // the entry table's slot 1 and answers the whole buffer.
    std::string Run(const std::string &text, size_t extra = 0)
    {
        std::string buf = text;
        buf.push_back('\0');
        buf.append(extra, '\0');
        PxEntryTbl[1](buf.data());
        return buf;
    }
};

} // namespace

TEST_F(HexWord, AllHexGetVersion)
{
    std::string req = "00006E0000" + std::string(32, '0');
    std::string got = Run(req);
    std::string want = "0080E10001322E302E302E333600" + std::string(14, '0');
    EXPECT_EQ(got, want + std::string(1, '\0'));
}

TEST_F(HexWord, HeaderLayoutGetVersion)
{
    // The header comes back hex-encoded, the answer data raw; the data
    // length (0x0010) gives the block its 16 bytes of record.
    std::string got = Run("040010006E0000" + std::string(16, 'x'));
    EXPECT_EQ(got.substr(0, 14), "04001080E10001");
    EXPECT_EQ(got.substr(14, 9), std::string("2.0.0.36\0", 9));
    EXPECT_EQ(got.substr(23, 7), std::string(7, 'x'));
}

TEST_F(HexWord, HeaderLayoutBlockEndsWhereItsDataLengthSays)
{
    // No data length: the block is the 4 header bytes, too short for the
    // version's answer, which is refused without touching what follows.
    std::string got = Run("040000006E0000", 16);
    EXPECT_EQ(got.substr(0, 14), "04000080E1FFFF");
    EXPECT_EQ(got.substr(14), std::string(17, '\0'));
}

TEST_F(HexWord, TextsTooShortForTheirLayoutAreRefusedUntouched)
{
    // Each is followed by its zero byte and guard bytes that must survive.
    const char *texts[] = {"", "0", "-1", " 1", "+1", "0G", "04", "0400", "040000",
                           "0400006E00", "02000100"};
    for (const char *t : texts) {
        std::string buf = std::string(t) + '\0' + std::string(8, '#');
        const std::string before = buf;
        EXPECT_EQ(PxEntryTbl[1](buf.data()), -1) << '"' << t << '"';
        EXPECT_EQ(buf, before) << '"' << t << '"';
    }
}

TEST_F(HexWord, HeaderShorterThanTheCommandWord)
{
    // HdrLen 1: only the first byte of cmnd is hex; the rest of the block is
    // raw, and the done marker's second byte and the result come back raw.
    std::string req = "010013" "00";
    req += std::string("\x6E\x00\x00", 3);
    req += std::string(16, '\0');
    std::vector<char> buf(req.begin(), req.end());
    buf.push_back('\0');
    PxEntryTbl[1](buf.data());
    EXPECT_EQ(std::string(buf.data(), 8), "01001380");
    EXPECT_EQ(static_cast<uint8_t>(buf[8]), 0xE1);
    EXPECT_EQ(static_cast<uint8_t>(buf[9]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(buf[10]), 0x01);
    EXPECT_EQ(std::string(&buf[11], 9), std::string("2.0.0.36\0", 9));
}

TEST_F(HexWord, LowerCaseDigitsDecodeAndAnswersAreUpperCase)
{
    std::string got = Run("00006e0000" + std::string(32, '0'));
    EXPECT_EQ(got.substr(0, 28), "0080E10001322E302E302E333600");
}

TEST_F(HexWord, AnOddLastCharacterIsLeftAlone)
{
    // Nothing is read or written past the zero byte that ends the text.
    std::string got = Run("00" "00020000" "7", 4);
    EXPECT_EQ(got.substr(0, 10), "0080E1FFFF");
    EXPECT_EQ(got[10], '7');
    EXPECT_EQ(got[11], '\0');
}

TEST_F(HexWord, EntryTableHasOnlySlotOne)
{
    EXPECT_NE(PxEntryTbl[1], nullptr);
    for (int i = 0; i < 259; i++) {
        if (i != 1) {
            EXPECT_EQ(PxEntryTbl[i], nullptr) << i;
        }
    }
    EXPECT_EQ(reinterpret_cast<const void *>(PxEntryTbl[1]), reinterpret_cast<const void *>(&D3NTEP));
}

TEST(HexTables, DecodeTable)
{
    BuildHexTables();
    auto pair = [](const char *t) { return HexToBinT[static_cast<uint8_t>(t[0]) | static_cast<uint8_t>(t[1]) << 8]; };
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"00", 0x00}, {"FF", 0xFF}, {"ff", 0xFF}, {"aB", 0xAB}, {"7F", 0x7F},
        {"A\0", 0x0A}, {"Ag", 0x0A}, {"9 ", 0x09}, {"\0\0", 0}, {"G1", 0}, {"x5", 0},
        {" 5", 0}, {"+C", 0}, {"-1", 0}, {"-F", 0}, {"- ", 0}, {" G", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(pair(c.text), c.value) << c.text;
    for (int b = 0; b < 256; b++) {
        char t[3];
        memcpy(t, &BinToHexT[b], 2);
        t[2] = 0;
        char want[3];
        snprintf(want, sizeof want, "%02X", b);
        EXPECT_STREQ(t, want);
        EXPECT_EQ(pair(t), b);
    }
}
