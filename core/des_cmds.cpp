// Encryption: the key, and texts encrypted and quoted or dequoted and
// decrypted in place in the command block.
#include "core/service_cmds.h"

#include "common/des_text.h"
#include "common/host_call.h"
#include "common/logs.h"

#include <cstring>

namespace {

// The text offset in both encryption records.
constexpr uint32_t kTextAt = 2;

// Encryption works on a copy, so that a text whose quoted answer would not
// fit the host's block is refused with the block untouched.
uint8_t EncWork[kDesTextWork];

} // namespace

// The encryption commands: the text is encrypted and then quoted, or
// dequoted and then decrypted, in place. A failed first step hands the
// second a length it refuses.
uint16_t CmdDesSet(DesSetRecord *c)
{
    return DesTextSetKey(c->len.get(), c->key) < 0 ? kResultRefused : 0;
}

uint16_t CmdDesEncrypt(DesEncryptRecord *c)
{
    const int len = c->len.get();
    const int m = (len + 7) & ~7;
    if (m > kDesTextWork)
        return kResultRefused;
    if (!RecordFits(kTextAt + static_cast<uint32_t>(m))) {
        ReportError("CmdDesEncrypt: text of %d bytes reaches past the block", len);
        return kResultRefused;
    }
    const std::span<uint8_t> str = VariablePart(c, kTextAt);
    memcpy(EncWork, str.data(), static_cast<size_t>(m));
    if (DesTextEncrypt(len, EncWork) != m)
        return kResultRefused;
    if (!RecordFits(kTextAt + static_cast<uint32_t>(DesTextQuotedLength(m, EncWork)))) {
        ReportError("CmdDesEncrypt: answer to a text of %d bytes would not fit the block", len);
        return kResultRefused;
    }
    memcpy(str.data(), EncWork, static_cast<size_t>(m));
    return static_cast<uint16_t>(DesTextQuote(m, str.data()));
}

uint16_t CmdDesDecrypt(DesDecryptRecord *c)
{
    const uint32_t len = c->len.get();
    if (!RecordFits(kTextAt + len)) {
        ReportError("CmdDesDecrypt: text of %u bytes reaches past the block", len);
        return kResultRefused;
    }
    uint8_t *str = VariablePart(c, kTextAt).data();
    const int n = DesTextDequote(static_cast<int>(len), str);
    return static_cast<uint16_t>(DesTextDecrypt(static_cast<uint16_t>(n), str));
}

