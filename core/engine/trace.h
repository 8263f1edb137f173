// The trace: with ZEIP_DEBUG set (and not "0") when the library is attached,
// one line per event of a port's life goes to the log's sink, each line
// "trace: pid <pid> port <n>: <event>". Sizes of reads and writes only,
// never their bytes.
//
// Off, a trace point costs one test of a flag read at attach: the macro's
// arguments are neither formatted nor evaluated.
#pragma once

#include "common/logs.h"
#include "platform/inet_address.h"
#include "platform/sockets.h"

struct Port;

extern bool Tracing;

#define TRACE(z, ...)                                                                              \
    do {                                                                                           \
        if (__builtin_expect(Tracing, 0))                                                          \
            TracePort(z, __VA_ARGS__);                                                             \
    } while (0)

// A trace point that applies only when `cond` holds (tested when tracing).
#define TRACE_IF(cond, z, ...)                                                                     \
    do {                                                                                           \
        if (__builtin_expect(Tracing, 0) && (cond))                                                \
            TracePort(z, __VA_ARGS__);                                                             \
    } while (0)

// Reads ZEIP_DEBUG; called once as the library attaches.
void TraceLoad();
void TracePort(const Port *z, const char *fmt, ...) PRINTF_LIKE(2, 3);

// An address with its port as text ("1.2.3.4:80", "[::1]:80").
struct TraceAddr {
    char text[80];
    explicit TraceAddr(const pf::Address &a);
};
// The socket's local and peer addresses as "local -> peer".
struct TraceEnds {
    char text[180];
    explicit TraceEnds(pf::Socket s);
};
