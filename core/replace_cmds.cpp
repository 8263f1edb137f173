// String replacement: every occurrence of one byte string in a text is
// replaced by another, from left to right and without overlaps, and the
// result is written over the text in the command block.
#include "core/service_cmds.h"

#include "common/host_call.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kStrMax = 80;
// The record's fixed part before the find text.
constexpr uint64_t kHeadLen = 16;
// The largest data area any entry point allows; the subject always fits.
uint8_t ReplWork[16000];

} // namespace

uint16_t CmdReplaceString(ReplaceStringRecord *c)
{
    const unsigned s1 = c->Str1Len.get();
    const unsigned s2 = c->Str2Len.get();
    const uint32_t len = c->StrLen.get();
    const uint32_t max = c->MaxLen.get();
    if (s1 == 0 || s1 > kStrMax || s2 == 0 || s2 > kStrMax || len == 0)
        return kResultRefused;
    // The subject is read, and the result written, within the data area the
    // entry point allows; larger lengths would reach outside the host's block.
    const uint64_t reach = kHeadLen + s1 + s2 + std::max(len, max);
    if (reach > ThisCall.readLimit || !RecordFits(reach) || len > sizeof ReplWork)
        return kResultRefused;

    uint8_t *area = VariablePart(c, kHeadLen, static_cast<uint32_t>(reach - kHeadLen)).data();
    uint8_t find[kStrMax], repl[kStrMax];
    memcpy(find, area, s1);
    memcpy(repl, area + s1, s2);
    uint8_t *out = area + s1 + s2;
    const uint8_t *in = ReplWork;
    memcpy(ReplWork, out, len);

    // A result of exactly MaxLen bytes counts as overflow: the room must
    // stay larger than the result.
    uint32_t x = 0, n = 0;
    for (;;) {
        while (x < len && n < max && in[x] != find[0])
            out[n++] = in[x++];
        if (n == max)
            return kResultRefused;
        if (x == len)
            break;
        // A match must lie wholly inside the text.
        if (len - x < s1 || memcmp(in + x + 1, find + 1, s1 - 1) != 0) {
            out[n++] = in[x++];
            if (n == max)
                return kResultRefused;
            if (x == len)
                break;
            continue;
        }
        for (unsigned i = 0; i < s2; i++) {
            out[n++] = repl[i];
            if (n == max)
                return kResultRefused;
        }
        x += s1;
        if (x == len)
            break;
    }
    c->StrLen.set(n);
    return 0;
}
