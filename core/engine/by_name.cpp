// The connection-by-name transport: a port that owns no socket while its
// name is looked up and its addresses are tried.
//
// The name is looked up on a lookup thread; the answer comes back through
// the readiness loop and is handled under the lock. The addresses are then
// tried the "happy eyeballs" way: the two families interleaved, the family
// of the resolver's first answer first, a new attempt whenever the previous
// one has not connected within 250 ms or has failed, and the first
// connection up wins; the others are closed. Until then the attempts'
// sockets belong to the port's transport state, not to the port: the port
// keeps no socket and reports "connecting" like a port of command 64.
//
// A port may be released, reinitialised or reused while its lookup runs:
// its transport state goes with it at once. Each connection by name carries
// a generation that its lookup's tag repeats, and each look at it first
// checks that the port is still the connecting, socketless TCP port it
// left; anything else is dropped without touching the port.
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/transport.h"
#include "core/engine/trace.h"

#include "core/library.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "platform/clock.h"
#include "platform/resolver.h"
#include "platform/sockets.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxAttempts = pf::kMaxLookupAddresses;
constexpr uint32_t kAttemptStepMs = 250;
constexpr int32_t kAttemptWatch = pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose;
constexpr uint32_t kDefaultConnectSeconds = 30;


} // namespace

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
    pf::Address addrs[kMaxAttempts];
    pf::Socket socks[kMaxAttempts]; // attempts under way, by address
    uint32_t stepAt;                // when the next attempt starts anyway
    uint32_t deadline;              // when the whole attempt ends
};

namespace {

int ActiveConnects;
uint32_t NextGen;

bool Due(uint32_t now, uint32_t at)
{
    return static_cast<int32_t>(now - at) >= 0;
}

NameConnect *Of(const Port *z)
{
    return z->transport == &kByNameTransport ? z->transportState.byName : nullptr;
}

// Whether the port is still the connection that `c` is making.
bool StillOurs(const Port *z)
{
    return z->tp == kTypeTcp && !PortIsFree(z) && z->sock.state == kStateConnecting && z->sock.socket == 0;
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

// The connection by name goes; the port goes on as a plain TCP port.
void Forget(Port *z)
{
    NameConnect *c = Of(z);
    if (!c)
        return;
    PortUse(z, &kTcpTransport);
    CloseAttempts(c);
    TlsContextDrop(c->tls);
    free(c);
    ActiveConnects--;
}

// Ends the connection closed with `error` in the port and one log line.
void Fail(Port *z, uint16_t error, const char *reason)
{
    ZeipLog("CmdTcpOpenName: %s: %s", Of(z)->name, reason);
    TRACE(z, "connection to %s failed: %s", Of(z)->name, reason);
    Forget(z);
    z->error = error;
    PortEndConnection(z);
    ReportPort(z);
}

// RFC 8305 order: the two families alternate, starting with the family of
// the resolver's first answer; within a family the resolver's order stays.
void Interleave(pf::Address *a, int n)
{
    if (n < 2)
        return;
    pf::Address first[kMaxAttempts], other[kMaxAttempts];
    int nf = 0, no = 0;
    for (int i = 0; i < n; i++)
        (a[i].family == a[0].family ? first[nf++] : other[no++]) = a[i];
    int f = 0, o = 0;
    for (int i = 0; i < n; i++)
        a[i] = (f < nf && (i % 2 == 0 || o >= no)) ? first[f++] : other[o++];
}

void OnAttemptNotice(void *context, const pf::SocketNotice &n);

// Binds the socket to the local port (0: any) and starts its connect to the
// address at the remote port; false when either failed.
bool Connecting(pf::Socket s, const pf::Address &a, uint16_t localPort, uint16_t remotePort)
{
    if (localPort != 0 && pf::Bind(s, pf::AnyAddress(a.family, localPort)) != 0)
        return false;
    if (pf::SetNonBlocking(s) != 0)
        return false;
    pf::Address to = a;
    to.portNet = remotePort;
    const int r = pf::Connect(s, to);
    return r == 0 || r == pf::kErrInProgress;
}

// Starts the next attempt that can start; false when none could.
bool StartNext(Port *z, NameConnect *c)
{
    while (c->next < c->count) {
        const int i = c->next++;
        const pf::Address &a = c->addrs[i];
        const int opened = pf::OpenSocket(a.family, pf::kSocketTcp);
        if (opened < 0)
            continue;
        const pf::Socket s = static_cast<pf::Socket>(opened);
        if (!Connecting(s, a, c->localPort, c->remotePort)) {
            pf::CloseSocket(s);
            continue;
        }
        c->socks[i] = s;
        TRACE(z, "connect attempt: %s", [&] {
            pf::Address to = a;
            to.portNet = c->remotePort;
            return TraceAddr(to);
        }().text);
        c->stepAt = pf::TickCount() + kAttemptStepMs;
        pf::WatchSocket(EventLoop, s, kAttemptWatch, OnAttemptNotice, z);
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
    if (Tracing) {
        char list[400] = "";
        size_t at = 0;
        for (int i = 0; i < a.count && a.status == pf::kLookupOk && at < sizeof list - 1; i++) {
            char one[64];
            pf::AddressText(a.addrs[i], one, sizeof one);
            const int n = snprintf(list + at, sizeof list - at, " %s", one);
            at += n > 0 ? static_cast<size_t>(n) : 0;
        }
        TracePort(z, "lookup answered: %s:%s", c->name,
                  a.status == pf::kLookupUnknown ? " name unknown"
                  : a.status != pf::kLookupOk || a.count == 0 ? " resolver failure"
                                                             : list);
    }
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
    memcpy(c->addrs, a.addrs, sizeof(pf::Address) * static_cast<size_t>(a.count));
    Interleave(c->addrs, c->count);
    AttemptEnded(z, c);
}

// The winning socket becomes the port's; the port goes on as a port of
// command 64 that has just connected.
void Won(Port *z, NameConnect *c, int i)
{
    const pf::Socket s = c->socks[i];
    c->socks[i] = 0;
    pf::Address peer = c->addrs[i];
    peer.portNet = c->remotePort;
    PortKeepPeer(z, peer);
    pf::WatchSocket(EventLoop, s, 0, OnAttemptNotice, z);
    // The context stays held across Forget until the session has its own.
    ssl_ctx_st *tls = c->tls;
    c->tls = nullptr;
    const uint32_t due = c->deadline;
    char name[kMaxHostName + 1];
    memcpy(name, c->name, sizeof name);
    Forget(z);
    PortSocket &ip = z->sock;
    ip.socket = s;
    ip.fd_flags = 0;
    ip.state = kStateEstablished;
    TRACE(z, "connected: %s", TraceEnds(s).text);
    const bool started = !tls || TlsStartAfterConnect(z, tls, name, due);
    TlsContextDrop(tls);
    if (!started) {
        ZeipLog("CmdTcpOpenName: %s: %s", name, "TLS could not start");
        z->error = kPortErrorTlsFailed;
        PortEndConnection(z);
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
        Port *z = &PortTable[p];
        NameConnect *c = Of(z);
        if (!c)
            continue;
        if (!StillOurs(z)) {
            Forget(z);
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
        Port *z = PortByNumber(pno);
        NameConnect *c = z ? Of(z) : nullptr;
        if (!c || c->gen != gen || c->resolved)
            continue;
        if (!StillOurs(z)) {
            Forget(z);
            continue;
        }
        AddressesKnown(z, c, a);
    }
}

// The attempt of port `z` whose socket the notice is for, or -1: one taken
// before the attempt ended (or the port went its own way) is dropped.
int AttemptOf(Port *z, const pf::SocketNotice &n)
{
    NameConnect *c = Of(z);
    if (!c || n.socket == 0 || !pf::NoticeCurrent(n))
        return -1;
    for (int i = 0; i < kMaxAttempts; i++)
        if (c->socks[i] == n.socket)
            return i;
    return -1;
}

void AttemptNotice(Port *z, const pf::SocketNotice &n)
{
    const int i = AttemptOf(z, n);
    if (i < 0)
        return;
    NameConnect *c = Of(z);
    if (!StillOurs(z)) {
        Forget(z);
        return;
    }
    const pf::Socket s = c->socks[i];
    if (n.error == 0 && pf::SelectWritable(s)) {
        Won(z, c, i);
    } else if (n.error != 0 || pf::SelectException(s)) {
        pf::CloseSocket(s);
        c->socks[i] = 0;
        AttemptEnded(z, c);
    } else {
        pf::WatchSocket(EventLoop, s, kAttemptWatch, OnAttemptNotice, z);
    }
}

void OnAttemptNotice(void *context, const pf::SocketNotice &n)
{
    LockLibrary();
    AttemptNotice(static_cast<Port *>(context), n);
    UnlockLibrary();
}

// A lookup finished or a tick passed (on the loop's thread).
void OnNamesPosted(void *)
{
    LockLibrary();
    LookupsFinished();
    Sweep();
    UnlockLibrary();
}

void PostNames()
{
    pf::LoopPost(EventLoop, OnNamesPosted, nullptr);
}

void ByNameEnd(Port *z, bool)
{
    Forget(z);
}

} // namespace

const Transport kByNameTransport = {"by-name", NoService, NoReceive, NoSend, nullptr, TcpWatch, ByNameEnd};

uint16_t ConnectByName(const ByNameRequest &r)
{
    NameConnect *nc = static_cast<NameConnect *>(calloc(1, sizeof(NameConnect)));
    if (!nc) {
        TlsContextDrop(r.tls);
        return kResultRefused;
    }
    Port *z = PortTake(kTypeTcp);
    if (!z) {
        TlsContextDrop(r.tls);
        free(nc);
        return kResultNoFreePort;
    }
    PortUse(z, &kByNameTransport);
    z->transportState.byName = nc;
    ActiveConnects++;
    nc->gen = ++NextGen;
    nc->remotePort = r.remotePort;
    nc->localPort = r.localPort;
    nc->tls = r.tls;
    nc->family = r.family;
    memcpy(nc->name, r.name, r.nameLen);
    nc->name[r.nameLen] = 0;
    nc->deadline = pf::TickCount() + (r.seconds ? r.seconds : kDefaultConnectSeconds) * 1000;
    z->port_no = r.portNo;
    z->sock.state = kStateConnecting;
    pf::LookupsSetTicking(true);
    TRACE(z, "lookup started: %s", nc->name);

    pf::LookupAnswer *a = static_cast<pf::LookupAnswer *>(calloc(1, sizeof(pf::LookupAnswer)));
    if (a && pf::ParseAddress(nc->name, r.nameLen, 0, &a->addrs[0])) {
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

void NamesAfterFork()
{
    pf::LookupsAfterFork();
}
