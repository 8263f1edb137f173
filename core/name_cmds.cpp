// Connections by host name (command 120) and name lookups (command 124).
// Command 120 answers a port at once, as command 64 does, and leaves it
// connecting while the engine looks the name up and tries its addresses
// (core/engine/by_name.cpp).
#include "core/name_cmds.h"

#include "core/engine/engine.h"
#include "core/library.h"
#include "core/tls_cmds.h"

#include "common/host_call.h"
#include "platform/resolver.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kDefaultResolveMs = 5000;

uint16_t NetOrder(uint16_t v)
{
    BeWord w;
    w.set(v);
    return w.x;
}

// A host name is 1 to 253 bytes with no NUL or control byte.
bool NameIsSound(const uint8_t *name, uint16_t len)
{
    if (len == 0 || len > kMaxHostName)
        return false;
    for (uint16_t i = 0; i < len; i++)
        if (name[i] < 0x20 || name[i] == 0x7F)
            return false;
    return true;
}

bool FamilyIsSound(uint8_t family)
{
    return family == 0 || family == 4 || family == 6;
}

// Copies a checked name out of the block as a C string.
void NameText(const uint8_t *name, uint16_t len, char *out)
{
    memcpy(out, name, len);
    out[len] = 0;
}

} // namespace

uint16_t CmdTcpOpenName(TcpOpenNameRecord *c)
{
    const uint16_t len = c->name_len.get();
    if (!RecordFits(offsetof(TcpOpenNameRecord, name) + static_cast<uint64_t>(len)))
        return kResultRefused;
    const uint8_t *text = VariablePart(c, offsetof(TcpOpenNameRecord, name), len).data();
    if (!NameIsSound(text, len))
        return kResultBadName;
    if (c->remote_port.get() == 0)
        return kResultBadPortNumber;
    if (!FamilyIsSound(c->family))
        return kResultBadFamily;
    // The context as it is now is the one the connection uses, however its
    // number is set up again or freed before the connection is up.
    const uint16_t context = c->tls_context.get();
    ssl_ctx_st *tls = context != 0 ? TlsContextHold(context, false) : nullptr;
    if (context != 0 && !tls)
        return kResultBadTlsContext;
    char name[kMaxHostName + 1];
    NameText(text, len, name);
    ByNameRequest r{};
    r.name = name;
    r.nameLen = len;
    r.remotePort = c->remote_port.x;
    r.localPort = NetOrder(c->local_port.get());
    r.family = c->family;
    r.seconds = c->timeout.get();
    r.portNo = c->port_no.get();
    r.tls = tls;
    return ConnectByName(r);
}
uint16_t CmdResolve(ResolveRecord *c)
{
    const uint16_t len = c->name_len.get();
    if (!RecordFits(offsetof(ResolveRecord, name) + static_cast<uint64_t>(len)))
        return kResultRefused;
    const uint8_t *text = VariablePart(c, offsetof(ResolveRecord, name), len).data();
    if (!NameIsSound(text, len))
        return kResultBadName;
    if (!FamilyIsSound(c->family))
        return kResultBadFamily;
    char name[kMaxHostName + 1];
    NameText(text, len, name);
    const uint8_t family = c->family;
    const uint16_t ms = c->timeout_ms.get();

    pf::LookupAnswer *a = static_cast<pf::LookupAnswer *>(calloc(1, sizeof(pf::LookupAnswer)));
    if (!a)
        return kResultResolverFailed;
    if (pf::ParseAddress(name, len, 0, &a->addrs[0])) {
        const bool fits = family == 0 || family == a->addrs[0].family;
        a->status = fits ? pf::kLookupOk : pf::kLookupUnknown;
        a->count = fits ? 1 : 0;
    } else {
        // Only this host thread waits; the library goes on meanwhile.
        UnlockLibrary();
        pf::LookupAwait(name, family, ms ? ms : kDefaultResolveMs, a);
        LockLibrary();
    }
    uint16_t result;
    if (ShuttingDown.load() || a->status == pf::kLookupFailed) {
        result = kResultResolverFailed;
    } else if (a->status == pf::kLookupUnknown) {
        result = kResultNameUnknown;
    } else {
        // From offset 4: the text's length, then whole addresses only.
        constexpr uint32_t kTextAt = 6;
        const uint32_t room = RoomFrom(kTextAt);
        uint8_t *out = reinterpret_cast<uint8_t *>(c) + kTextAt;
        uint32_t used = 0;
        uint16_t n = 0;
        for (int i = 0; i < a->count; i++) {
            char text[kAddressTextSize];
            const size_t tl = pf::AddressText(a->addrs[i], text, kAddressTextSize);
            const uint32_t need = static_cast<uint32_t>(tl) + (n ? 1 : 0);
            if (tl == 0 || used + need > room)
                break;
            if (n)
                out[used++] = ' ';
            memcpy(out + used, text, tl);
            used += static_cast<uint32_t>(tl);
            n++;
        }
        BeWord textLen;
        textLen.set(static_cast<uint16_t>(used));
        memcpy(reinterpret_cast<uint8_t *>(c) + 4, &textLen, sizeof textLen);
        result = n;
    }
    free(a);
    return result;
}
