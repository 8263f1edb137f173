// Connections by host name and name lookups.
//
// Command 120 answers a port at once, as command 64 does, and leaves it
// connecting while the name is looked up on a lookup thread. The answer
// comes back through the readiness loop and is handled under the lock. The
// addresses are then tried the "happy eyeballs" way: the two families
// interleaved, the family of the resolver's first answer first, a new
// attempt whenever the previous one has not connected within 250 ms or has
// failed, and the first connection up wins; the others are closed. Until
// then the attempts' sockets belong to this file, not to the port: the
// port keeps no socket and reports "connecting" like a port of command 64.
//
// A port may be released, reinitialised or reused while its lookup runs.
// Each connection by name carries a generation that its lookup's tag
// repeats, and each look at it first checks that the port is still the
// connecting, socketless TCP port it left; anything else is dropped
// without touching the port.
#include "core/name_cmds.h"

#include "core/library.h"
#include "core/socket_engine.h"
#include "core/tls_hooks.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "common/port_table.h"
#include "platform/clock.h"
#include "platform/resolver.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxAttempts = pf::kMaxLookupAddresses;
constexpr uint32_t kAttemptStepMs = 250;
constexpr uint32_t kDefaultConnectSeconds = 30;
constexpr uint32_t kDefaultResolveMs = 5000;

// Loop messages: a lookup finished or a tick passed; and one message per
// attempt socket, port by port.
constexpr uint32_t kLoopNames = kLoopWake + 1;
constexpr uint32_t kLoopAttemptBase = 0x10000;
constexpr uint32_t kLoopAttemptEnd = kLoopAttemptBase + kMaxPorts * kMaxAttempts;

struct NameConnect {
    uint32_t gen;
    uint16_t remotePort; // network byte order
    uint16_t localPort;  // network byte order
    ssl_ctx_st *tls; // the client context held since 120, or null
    uint8_t family;
    bool resolved;
    char name[kMaxHostName + 1];
    int count;
    int next; // the next address to try
    pf::NetAddress addrs[kMaxAttempts];
    pf::Socket socks[kMaxAttempts]; // attempts under way, by address
    uint32_t stepAt;                // when the next attempt starts anyway
    uint32_t deadline;              // when the whole attempt ends
};

NameConnect *Connects[kMaxPorts];
int ActiveConnects;
uint32_t NextGen;

bool Due(uint32_t now, uint32_t at)
{
    return static_cast<int32_t>(now - at) >= 0;
}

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

// Whether the port is still the connection that `c` is making.
bool StillOurs(const Port *z)
{
    return z->tp == kTypeTcp && z->queues[kFreeQueue].linkf == 0 && z->sock.state == kStateConnecting &&
           z->sock.socket == 0;
}

void CloseAttempts(NameConnect *c)
{
    for (pf::Socket &s : c->socks)
        if (s != 0) {
            pf::CloseSocket(s);
            s = 0;
        }
}

int LiveAttempts(const NameConnect *c)
{
    int n = 0;
    for (pf::Socket s : c->socks)
        n += s != 0;
    return n;
}

void Forget(uint16_t pno)
{
    NameConnect *c = Connects[pno];
    if (!c)
        return;
    CloseAttempts(c);
    TlsContextDrop(c->tls);
    free(c);
    Connects[pno] = nullptr;
    ActiveConnects--;
}

// Ends the connection closed with `error` in the port and one log line.
void Fail(Port *z, uint16_t error, const char *reason)
{
    ZeipLog("CmdTcpOpenName: %s: %s", Connects[z->pno]->name, reason);
    Forget(z->pno);
    PortShut(z);
    z->error = error;
    ReportPort(z);
}

// RFC 8305 order: the two families alternate, starting with the family of
// the resolver's first answer; within a family the resolver's order stays.
void Interleave(pf::NetAddress *a, int n)
{
    if (n < 2)
        return;
    pf::NetAddress first[kMaxAttempts], other[kMaxAttempts];
    int nf = 0, no = 0;
    for (int i = 0; i < n; i++)
        (a[i].family == a[0].family ? first[nf++] : other[no++]) = a[i];
    int f = 0, o = 0;
    for (int i = 0; i < n; i++)
        a[i] = (f < nf && (i % 2 == 0 || o >= no)) ? first[f++] : other[o++];
}

// Starts the next attempt that can start; false when none could.
bool StartNext(Port *z, NameConnect *c)
{
    while (c->next < c->count) {
        const int i = c->next++;
        const pf::NetAddress &a = c->addrs[i];
        pf::Socket s = pf::SocketTcpFamily(a.family);
        if (s == 0)
            continue;
        if ((c->localPort != 0 && pf::BindAnyFamily(s, a.family, c->localPort) != 0) ||
            pf::ConnectStart(s, a, c->remotePort) != 0) {
            pf::CloseSocket(s);
            continue;
        }
        c->socks[i] = s;
        c->stepAt = pf::TickCount() + kAttemptStepMs;
        pf::WatchSocket(EventLoop, s, kLoopAttemptBase + z->pno * kMaxAttempts + i,
                        pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose);
        return true;
    }
    return false;
}

// After an attempt ended without a connection: the next one at once, or
// the end when nothing is left to try.
void AttemptEnded(Port *z, NameConnect *c)
{
    if (!StartNext(z, c) && LiveAttempts(c) == 0)
        Fail(z, kPortErrorRefused, "every address refused or unreachable");
}

void AddressesKnown(Port *z, NameConnect *c, const pf::LookupAnswer &a)
{
    if (a.status == pf::kLookupUnknown) {
        Fail(z, kPortErrorNameUnknown, "name unknown");
        return;
    }
    if (a.status != pf::kLookupOk || a.count == 0) {
        Fail(z, kPortErrorResolver, "resolver failure");
        return;
    }
    c->resolved = true;
    c->count = a.count;
    memcpy(c->addrs, a.addrs, sizeof(pf::NetAddress) * static_cast<size_t>(a.count));
    Interleave(c->addrs, c->count);
    AttemptEnded(z, c);
}

// The winning socket becomes the port's; the port goes on as a port of
// command 64 that has just connected.
void Won(Port *z, NameConnect *c, int i)
{
    const pf::Socket s = c->socks[i];
    c->socks[i] = 0;
    pf::WatchSocket(EventLoop, s, kLoopAttemptBase + z->pno * kMaxAttempts + i, 0);
    // The context stays held across Forget until the session has its own.
    ssl_ctx_st *tls = c->tls;
    c->tls = nullptr;
    const uint32_t due = c->deadline;
    char name[kMaxHostName + 1];
    memcpy(name, c->name, sizeof name);
    Forget(z->pno);
    PortSocket &ip = z->sock;
    ip.socket = s;
    ip.fd_flags = 0;
    ip.state = kStateEstablished;
    const bool started = !tls || TlsStartAfterConnect(z, tls, name, due);
    TlsContextDrop(tls);
    if (!started) {
        ZeipLog("CmdTcpOpenName: %s: %s", name, "TLS could not start");
        PortShut(z);
        z->error = kPortErrorTlsFailed;
        ReportPort(z);
        return;
    }
    ServicePort(z);
}

// Deadlines of every connection by name, and connections whose port went
// its own way meanwhile.
void Sweep()
{
    const uint32_t now = pf::TickCount();
    for (int p = 0; p < kMaxPorts && ActiveConnects > 0; p++) {
        NameConnect *c = Connects[p];
        if (!c)
            continue;
        Port *z = &PortTable[p];
        if (!StillOurs(z)) {
            Forget(static_cast<uint16_t>(p));
        } else if (Due(now, c->deadline)) {
            if (c->resolved)
                Fail(z, kPortErrorTimeout, "timed out");
            else
                Fail(z, kPortErrorResolver, "no answer from the resolver in time");
        } else if (c->resolved && c->next < c->count && Due(now, c->stepAt)) {
            AttemptEnded(z, c);
        }
    }
    if (ActiveConnects == 0)
        pf::LookupsSetTicking(false);
}

void LookupsFinished()
{
    uint64_t tag;
    static pf::LookupAnswer a; // under the library's lock
    while (pf::LookupTakeFinished(&tag, &a)) {
        const uint16_t pno = static_cast<uint16_t>(tag & 0xFFFF);
        const uint32_t gen = static_cast<uint32_t>(tag >> 16);
        NameConnect *c = pno < kMaxPorts ? Connects[pno] : nullptr;
        if (!c || c->gen != gen || c->resolved)
            continue;
        Port *z = &PortTable[pno];
        if (!StillOurs(z)) {
            Forget(pno);
            continue;
        }
        AddressesKnown(z, c, a);
    }
}

void AttemptNotice(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    const uint32_t k = message - kLoopAttemptBase;
    const uint16_t pno = static_cast<uint16_t>(k / kMaxAttempts);
    const int i = static_cast<int>(k % kMaxAttempts);
    NameConnect *c = Connects[pno];
    if (!c || c->socks[i] == 0 || !pf::NoticeCurrent(c->socks[i], wParam, lParam))
        return;
    Port *z = &PortTable[pno];
    if (!StillOurs(z)) {
        Forget(pno);
        return;
    }
    const pf::Socket s = c->socks[i];
    if (pf::NoticeError(lParam) == 0 && pf::SelectWritable(s)) {
        Won(z, c, i);
    } else if (pf::NoticeError(lParam) != 0 || pf::SelectException(s)) {
        pf::CloseSocket(s);
        c->socks[i] = 0;
        AttemptEnded(z, c);
    } else {
        pf::WatchSocket(EventLoop, s, message, pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose);
    }
}

void PostNames()
{
    pf::LoopPost(EventLoop, kLoopNames, 0, 0);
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
    NameConnect *nc = static_cast<NameConnect *>(calloc(1, sizeof(NameConnect)));
    if (!nc) {
        TlsContextDrop(tls);
        return kResultRefused;
    }
    Port *z = PortTake(kTypeTcp);
    if (!z) {
        TlsContextDrop(tls);
        free(nc);
        return kResultNoFreePort;
    }
    // The number was free, so whatever was kept for it belongs to a
    // connection that has ended.
    Forget(z->pno);
    Connects[z->pno] = nc;
    ActiveConnects++;
    nc->gen = ++NextGen;
    nc->remotePort = c->remote_port.x;
    nc->localPort = NetOrder(c->local_port.get());
    nc->tls = tls;
    nc->family = c->family;
    NameText(text, len, nc->name);
    const uint16_t seconds = c->timeout.get();
    nc->deadline = pf::TickCount() + (seconds ? seconds : kDefaultConnectSeconds) * 1000;
    z->port_no = c->port_no.get();
    z->sock.state = kStateConnecting;
    pf::LookupsSetTicking(true);

    pf::LookupAnswer *a = static_cast<pf::LookupAnswer *>(calloc(1, sizeof(pf::LookupAnswer)));
    if (a && pf::ParseAddressText(nc->name, len, &a->addrs[0])) {
        const bool fits = nc->family == 0 || nc->family == a->addrs[0].family;
        a->status = fits ? pf::kLookupOk : pf::kLookupUnknown;
        a->count = fits ? 1 : 0;
        AddressesKnown(z, nc, *a);
    } else if (!pf::LookupStart(nc->name, nc->family, static_cast<uint64_t>(nc->gen) << 16 | z->pno)) {
        Fail(z, kPortErrorResolver, "resolver failure");
    }
    free(a);
    return z->pno;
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
    if (pf::ParseAddressText(name, len, &a->addrs[0])) {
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
            char text[kAddressTextSize + 16];
            const size_t tl = pf::FormatAddress(a->addrs[i], text, sizeof text);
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

bool IsNameMessage(uint32_t message)
{
    return message == kLoopNames || (message >= kLoopAttemptBase && message < kLoopAttemptEnd);
}

void OnNameMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    LockLibrary();
    if (message == kLoopNames) {
        LookupsFinished();
        Sweep();
    } else {
        AttemptNotice(message, wParam, lParam);
    }
    UnlockLibrary();
}

void NamesStart()
{
    pf::LookupsStart();
    pf::LookupsSetNotify(PostNames);
}

void NamesStop()
{
    pf::LookupsStop();
}

bool NamesJoin(uint32_t ms)
{
    return pf::LookupsJoin(ms);
}

void NamesReleaseAll()
{
    for (int p = 0; p < kMaxPorts; p++)
        Forget(static_cast<uint16_t>(p));
    ActiveConnects = 0;
}

void NamesAfterFork()
{
    pf::LookupsAfterFork();
}
