// String replacement through command 108: the scanning rules, overflow, and
// the lengths that are refused.
#include "support/host.h"

#include <cstring>
#include <string>

using namespace zt;

namespace {

struct Repl {
    uint16_t result;
    uint32_t strLen;
    std::string text; // the subject area after the call, as long as `look`
};

// Sends find/replace/subject with room `maxLen`, and reads back `look`
// bytes of the subject area (the result length when 0).
Repl Replace(const std::string &find, const std::string &repl, const std::string &subject, uint32_t maxLen,
         size_t look = 0, bool mentor = false, size_t blockSize = 4 + 1954)
{
    Block b(kCmdReplaceString, blockSize);
    memset(b.data() + 12, 0xEE, blockSize - 16); // max_len and everything after
    b.put16(4, static_cast<uint16_t>(find.size()));
    b.put16(6, static_cast<uint16_t>(repl.size()));
    b.put32(8, static_cast<uint32_t>(subject.size()));
    b.put32(12, maxLen);
    uint8_t *p = b.data() + 16;
    memcpy(p, find.data(), find.size());
    memcpy(p + find.size(), repl.data(), repl.size());
    uint8_t *s = p + find.size() + repl.size();
    memcpy(s, subject.data(), subject.size());
    Repl r;
    r.result = Call(b, mentor);
    r.strLen = b.get32(8);
    const size_t n = look ? look : (r.result == 0 ? r.strLen : 0);
    r.text.assign(reinterpret_cast<char *>(s), n);
    return r;
}

struct Case {
    const char *name;
    std::string find, repl, subject;
    uint32_t maxLen;
    std::string want;
};

const Case kCases[] = {
    {"replaces every occurrence", "ab", "X", "ab cd ab", 100, "X cd X"},
    {"matches do not overlap", "aa", "b", "aaa", 100, "ba"},
    {"a partial match at the end is copied", "ab", "Z", "xxa", 100, "xxa"},
    {"a failed match resumes on the next byte", "ab", "Z", "aab", 100, "aZ"},
    {"a one-byte find text", "a", "xy", "banana", 100, "bxynxynxy"},
    {"replacement text is not searched again", "a", "aa", "aaa", 100, "aaaaaa"},
    {"no occurrence", "zz", "y", "hello", 6, "hello"},
    {"room one larger than the text", "q", "r", "abc", 4, "abc"},
    {"a match at both ends", "<>", "[]", "<>mid<>", 100, "[]mid[]"},
    {"shrinking to one byte", "abc", "Z", "abcabcabc", 100, "ZZZ"},
    {"any byte values", std::string("\0\xFF", 2), "\xFE", std::string("a\0\xFF\0b\xFF", 6), 100,
     std::string("a\xFE\0b\xFF", 5)},
    {"find and replacement of 80 bytes", std::string(80, 'f'), std::string(80, 'r'),
     "<" + std::string(80, 'f') + ">", 200, "<" + std::string(80, 'r') + ">"},
};

class ReplaceString : public LibTest {};

} // namespace

TEST_F(ReplaceString, ScanningRules)
{
    for (const Case &c : kCases) {
        Repl r = Replace(c.find, c.repl, c.subject, c.maxLen);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.strLen, c.want.size()) << c.name;
        EXPECT_EQ(r.text, c.want) << c.name;
    }
}

TEST_F(ReplaceString, AResultOfExactlyMaxLenBytesIsOverflow)
{
    Repl r = Replace("q", "r", "abc", 3, 4);
    EXPECT_EQ(r.result, 0xFFFF);
    EXPECT_EQ(r.strLen, 3u); // unchanged
    // Growing by replacement: 'bbbb' needs room 5.
    EXPECT_EQ(Replace("a", "bb", "aa", 4).result, 0xFFFF);
    Repl ok = Replace("a", "bb", "aa", 5);
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.text, "bbbb");
    EXPECT_EQ(Replace("a", "b", "a", 0).result, 0xFFFF);
}

TEST_F(ReplaceString, OverflowLeavesThePartialResultAndTheLength)
{
    // The fifth byte written reaches the room of 5: the block holds what was
    // written so far, past the end of the 4-byte subject.
    Repl r = Replace("a", "XY", "aaaa", 5, 6);
    EXPECT_EQ(r.result, 0xFFFF);
    EXPECT_EQ(r.strLen, 4u);
    EXPECT_EQ(r.text, "XYXYX\xEE");
}

TEST_F(ReplaceString, BadLengthsAreRefusedWithoutTouchingTheBlock)
{
    struct {
        size_t s1, s2, len;
    } bad[] = {{0, 1, 5}, {81, 1, 5}, {1, 0, 5}, {1, 81, 5}, {1, 1, 0}};
    for (auto &c : bad) {
        std::string find(c.s1, 'a'), repl(c.s2, 'b'), subject(c.len, 'a');
        Repl r = Replace(find, repl, subject, 100, c.len + 1);
        EXPECT_EQ(r.result, 0xFFFF) << c.s1 << " " << c.s2 << " " << c.len;
        EXPECT_EQ(r.strLen, c.len);
        EXPECT_EQ(r.text, subject + "\xEE");
    }
}

TEST_F(ReplaceString, LengthsMustStayWithinTheEntryPointsDataArea)
{
    // 16 + find + replacement + the larger of the text and the room must not
    // exceed 16000 bytes through UVNTEP, or 1950 through MentorEP.
    struct {
        bool mentor;
        uint32_t len, maxLen;
        uint16_t want;
    } cases[] = {
        {false, 15981, 15982, 0},      {false, 15981, 15983, 0xFFFF}, {false, 15983, 10, 0xFFFF},
        {false, 10, 15982, 0},         {false, 10, 15983, 0xFFFF},    {false, 10, 0xFFFFFFFF, 0xFFFF},
        {true, 1931, 1932, 0},         {true, 1931, 1933, 0xFFFF},    {true, 1933, 1934, 0xFFFF},
        {true, 10, 1933, 0xFFFF},      {true, 10, 1932, 0},
    };
    for (auto &c : cases) {
        std::string subject(c.len, 'x');
        subject[0] = 'a';
        // A refusal leaves the text as it was; an overflow would have
        // written the replacement over its first byte.
        Repl r = Replace("a", "b", subject, c.maxLen, c.want ? 1 : 0, c.mentor, 4 + 16100);
        EXPECT_EQ(r.result, c.want) << c.mentor << " " << c.len << " " << c.maxLen;
        if (c.want == 0) {
            EXPECT_EQ(r.text, "b" + subject.substr(1));
        } else {
            EXPECT_EQ(r.strLen, c.len);
            EXPECT_EQ(r.text, "a");
        }
    }
}
