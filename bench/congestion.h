// The congestion control of the benchmarks' loopback connections.
//
// Both ends of every connection a transfer figure measures run cubic, unless
// ZEIP_BENCH_CONGESTION names another ("system" keeps the system's default).
// With BBR, the default on the machine these figures come from, each
// loopback connection draws a pacing rate of its own and keeps it, so that
// single rounds of the same two ways of sending ranged from 0.4 to 1.8 of
// each other and even a 61-round median moved by 15% from run to run. With
// cubic on both sides, the two sides meet the same rules in every round.
#pragma once
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace congestion {

// The algorithm to set, or nullptr to leave the system's default.
inline const char *Wanted()
{
    const char *e = getenv("ZEIP_BENCH_CONGESTION");
    if (e && strcmp(e, "system") == 0)
        return nullptr;
    return e && *e ? e : "cubic";
}

inline void Set(int s)
{
    const char *name = Wanted();
    if (!name || s < 0)
        return;
    if (setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(strlen(name))) != 0) {
        static bool told;
        if (!told)
            fprintf(stderr, "congestion control %s cannot be set; the system's default stays\n", name);
        told = true;
    }
}

// The descriptor of this process at the other end of the loopback
// connection `s` (the library's socket, when the library made it), found by
// its local address: -1 when the other end is not in this process.
inline int SocketFacing(int s)
{
    sockaddr_in far{};
    socklen_t len = sizeof far;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&far), &len) != 0 || far.sin_family != AF_INET)
        return -1;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (const dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        sockaddr_in near{};
        len = sizeof near;
        if (fd > 2 && fd != s && getsockname(fd, reinterpret_cast<sockaddr *>(&near), &len) == 0 &&
            near.sin_family == AF_INET && near.sin_port == far.sin_port &&
            near.sin_addr.s_addr == far.sin_addr.s_addr) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

// Sets both ends of `s`, a connection between two sockets of this process.
inline void SetBothEnds(int s)
{
    Set(s);
    Set(SocketFacing(s));
}

} // namespace congestion
