// The control socket. The answer's text is made from the port view
// (core/engine/port_view.h), a page of ports at a time under the library's
// lock, and sent without it; a client that does not read, or reads slowly,
// costs nothing but this thread's time, and never more than a few seconds.
//
// The protocol: the client sends "ports\n"; the answer is lines of fields
// separated by a TAB: "zeip", the protocol version 1, the process id and
// the library's version; the column names; one line per port in use; and
// "end" with the number of port lines. A refusal or an unknown request is
// one line "error" and the reason.
#include "core/control_socket.h"

#include "core/engine/port_view.h"
#include "core/library.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "platform/local_socket.h"
#include "platform/threads.h"
#include "include/zeip/zeip.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr int kRequestWaitMs = 2000;
constexpr int kAnswerWaitMs = 5000;
constexpr int kPage = 64;
constexpr int kRetryMs = 100;
constexpr const char *kColumns =
    "port\towner\ttype\ttransport\tstate\terror\tfamily\tlocal\tpeer\tin\tout\tarmed\ttimers\ttls\n";

// Plain data only: nothing here runs at the process's exit.
int Listening[2] = {-1, -1};
int Wake = -1;
pf::Thread *ControlThreadH;
std::atomic<bool> Stopping;

// The answer as it is made: malloc'd, grown as needed, freed after sending.
struct Text {
    char *data;
    size_t len;
    size_t cap;
    bool failed;
};

void Append(Text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(Text *t, const char *fmt, ...)
{
    for (int round = 0; round < 2 && !t->failed; round++) {
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(t->data ? t->data + t->len : nullptr, t->data ? t->cap - t->len : 0, fmt, ap);
        va_end(ap);
        if (n < 0) {
            t->failed = true;
            return;
        }
        if (t->data && t->len + static_cast<size_t>(n) < t->cap) {
            t->len += static_cast<size_t>(n);
            return;
        }
        const size_t cap = (t->cap + static_cast<size_t>(n) + 1) * 2;
        char *grown = static_cast<char *>(realloc(t->data, cap));
        if (!grown) {
            t->failed = true;
            return;
        }
        t->data = grown;
        t->cap = cap;
    }
}

void AppendAddress(Text *t, const pf::Address &a)
{
    if (a.family == pf::kFamilyNone) {
        Append(t, "-\t");
        return;
    }
    char text[pf::kMaxAddressWithPort + 1];
    pf::AddressWithPort(a, text, sizeof text);
    Append(t, "%s\t", text);
}

void AppendTimers(Text *t, const PortView &v)
{
    if (v.timers[0].msg == 0 && v.timers[1].msg == 0) {
        Append(t, "-");
        return;
    }
    for (int i = 0; i < 2; i++) {
        const PortView::Timer &tm = v.timers[i];
        const char *sep = i == 0 ? "" : ",";
        if (tm.msg == 0)
            Append(t, "%s-", sep);
        else if (tm.left < 0)
            Append(t, "%s%u:-/%u", sep, tm.msg, tm.delay);
        else
            Append(t, "%s%u:%d/%u", sep, tm.msg, tm.left, tm.delay);
    }
}

const char *TlsText(const PortView &v)
{
    if (v.tlsProtocol[0])
        return v.tlsProtocol;
    switch (v.tlsState) {
    case 1:
        return "handshaking";
    case 2:
        return "on"; // a listening port whose connections handshake
    case 3:
        return "ended";
    default:
        return "-";
    }
}

void AppendRow(Text *t, const PortView &v)
{
    const char *type = v.tp == kTypeTcp ? "TCP" : v.tp == kTypeUdp ? "UDP" : "-";
    Append(t, "%u\t%u\t%s\t%s\t", v.pno, v.owner, type, v.transport);
    if (const char *name = PortStateName(v.state))
        Append(t, "%s\t", name);
    else
        Append(t, "%u\t", v.state);
    Append(t, "%u\t", v.error);
    if (v.family)
        Append(t, "%u\t", v.family);
    else
        Append(t, "-\t");
    AppendAddress(t, v.local);
    AppendAddress(t, v.peer);
    char armed[40];
    ArmedText(v.armed, armed, sizeof armed);
    Append(t, "%u\t%u\t%s\t", v.in, v.out, armed);
    AppendTimers(t, v);
    Append(t, "\t%s\n", TlsText(v));
}

// The whole table, a page of ports at a time under the lock.
void MakeAnswer(Text *t)
{
    Append(t, "zeip\t1\t%d\t%s\n%s", static_cast<int>(getpid()), ZEIP_VERSION, kColumns);
    PortView *views = static_cast<PortView *>(malloc(sizeof(PortView) * kPage));
    if (!views) {
        t->failed = true;
        return;
    }
    int rows = 0;
    uint16_t next = 1;
    while (next != 0 && !Stopping.load()) {
        LockLibrary();
        const int n = PortViews(next, views, kPage, &next);
        UnlockLibrary();
        for (int i = 0; i < n; i++)
            AppendRow(t, views[i]);
        rows += n;
    }
    free(views);
    Append(t, "end\t%d\n", rows);
}

void Refuse(int s, const char *reason)
{
    char line[200];
    const int n = snprintf(line, sizeof line, "error\t%s\n", reason);
    pf::WriteAllWithin(s, line, static_cast<size_t>(n), kAnswerWaitMs, Wake);
}

// The request line: true for "ports".
bool ReadRequest(int s, char *line, size_t size)
{
    size_t at = 0;
    while (at < size - 1) {
        const int fds[2] = {s, Wake};
        if (pf::WaitReadable(fds, 2, kRequestWaitMs) != 0)
            return false;
        const ssize_t r = read(s, line + at, size - 1 - at);
        if (r <= 0)
            return false;
        at += static_cast<size_t>(r);
        line[at] = 0;
        if (char *nl = strchr(line, '\n')) {
            *nl = 0;
            return true;
        }
    }
    return false;
}

// Serves the next connection waiting; answers the negative errno when none
// could be taken for another reason than that none was waiting.
int ServeOne(int listening)
{
    pf::PeerCredentials peer{};
    const int s = pf::LocalAccept(listening, &peer);
    if (s < 0)
        return s == -EAGAIN || s == -EINTR || s == -ECONNABORTED ? 0 : s;
    // The request is read first, whoever asks, so that the answer (or the
    // refusal) never meets a client still writing.
    char line[64];
    if (!ReadRequest(s, line, sizeof line)) {
        pf::LocalClose(s);
        return 0;
    }
    if (peer.uid != geteuid() && peer.uid != 0) {
        char why[120];
        snprintf(why, sizeof why, "not allowed: uid %u is not this process's account", peer.uid);
        LockLibrary();
        ZeipLog("ControlSocket: refused process %d: %s", peer.pid, why);
        UnlockLibrary();
        Refuse(s, why);
        pf::LocalClose(s);
        return 0;
    }
    if (strcmp(line, "ports") != 0) {
        Refuse(s, "unknown request (this process answers \"ports\")");
        pf::LocalClose(s);
        return 0;
    }
    Text t{};
    MakeAnswer(&t);
    if (t.failed)
        Refuse(s, "out of memory");
    else
        pf::WriteAllWithin(s, t.data, t.len, kAnswerWaitMs, Wake);
    free(t.data);
    pf::LocalClose(s);
    return 0;
}

uint32_t ControlThread(void *)
{
    // A connection that cannot be taken (the process is out of descriptors)
    // stays waiting, so the socket stays readable: the thread then rests
    // before it tries again, and says why once for the whole spell.
    int failing = 0;
    while (!Stopping.load()) {
        int fds[3] = {Wake, Listening[0], Listening[1]};
        const int count = Listening[1] >= 0 ? 3 : 2;
        const int ready = pf::WaitReadable(fds, count, -1);
        if (ready == 0 || Stopping.load())
            break;
        const int err = ready > 0 ? ServeOne(fds[ready]) : ready < -1 ? ready : 0;
        if (err != 0 && err != failing) {
            LockLibrary();
            ZeipLog("ControlSocket: cannot take a request: %s", strerror(-err));
            UnlockLibrary();
        }
        failing = err;
        if (err != 0 && pf::WaitReadable(&Wake, 1, kRetryMs) == 0)
            break;
    }
    return 0;
}

int ListenOn(const char *name)
{
    const int s = pf::LocalListen(name);
    if (s < 0) {
        LockLibrary();
        ZeipLog("ControlSocket: cannot listen on @%s: %s", name, strerror(-s));
        UnlockLibrary();
    }
    return s;
}

} // namespace

void ControlStart()
{
    const char *off = getenv("ZEIP_CTL");
    if ((off && strcmp(off, "0") == 0) || ControlThreadH)
        return;
    char name[108];
    snprintf(name, sizeof name, "zeip/ctl/%d", static_cast<int>(getpid()));
    Listening[0] = ListenOn(name);
    const char *server = getenv("ZEIP_CTL_SERVER");
    if (server && *server) {
        snprintf(name, sizeof name, "zeip/ctl/qms/%s", server);
        Listening[1] = ListenOn(name);
    }
    if (Listening[0] < 0 && Listening[1] >= 0) {
        Listening[0] = Listening[1];
        Listening[1] = -1;
    }
    if (Listening[0] < 0)
        return; // said by ListenOn
    Wake = pf::WakeCreate();
    Stopping.store(false);
    if (Wake >= 0)
        ControlThreadH = pf::ThreadStart(ControlThread, nullptr, "zeip-ctl");
    if (!ControlThreadH) {
        LockLibrary();
        ZeipLog("ControlSocket: not started: %s", Wake < 0 ? strerror(-Wake) : "no thread could be started");
        UnlockLibrary();
        ControlForget();
    }
}

void ControlStop()
{
    Stopping.store(true);
    if (ControlThreadH) {
        pf::LocalWake(Wake);
        pf::ThreadJoin(ControlThreadH);
        ControlThreadH = nullptr;
    }
    ControlForget();
}

void ControlForget()
{
    if (ControlThreadH) {
        pf::ThreadForget(ControlThreadH);
        ControlThreadH = nullptr;
    }
    for (int &s : Listening) {
        pf::LocalClose(s);
        s = -1;
    }
    pf::LocalClose(Wake);
    Wake = -1;
}
