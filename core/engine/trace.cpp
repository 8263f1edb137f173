/*
 * Carries the trace out: TraceLoad sets the flag the macros test, TracePort formats one event line
 * and logs it at Info level, and the address types render socket ends into fixed buffers.
 */
#include "core/engine/trace.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "platform/diagnostics.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

bool Tracing;

void TraceLoad()
{
    const char *v = getenv("ZEIP_DEBUG");
    // Unset, empty or exactly "0" leaves tracing off; any other value turns it on.
    Tracing = v && *v && strcmp(v, "0") != 0;
}

void TracePort(const Port *z, const char *fmt, ...)
{
    char event[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(event, sizeof event, fmt, ap);
    va_end(ap);
    char msg[480];
    // A null port shows as port -1, and text too long for the buffers is cut short by the snprintf
    // calls rather than overrunning them.
    snprintf(msg, sizeof msg, "trace: pid %d port %d: %s", static_cast<int>(getpid()), z ? z->pno : -1, event);
    LogLineWrite(msg, pf::DiagLevel::Info);
}

TraceAddr::TraceAddr(const pf::Address &a)
{
    pf::AddressWithPort(a, text, sizeof text);
}

TraceEnds::TraceEnds(pf::Socket s)
{
    pf::Address local{}, peer{};
    const bool l = pf::LocalAddress(s, &local) == 0;
    const bool p = pf::PeerAddress(s, &peer) == 0;
    snprintf(text, sizeof text, "local %s peer %s", l ? TraceAddr(local).text : "?", p ? TraceAddr(peer).text : "?");
}
