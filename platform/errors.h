// The platform layer's one error convention. A call answers what it made or
// counted (0 when there is nothing to count) or, when it fails, a negative
// errno value: `int n = Send(...); if (n < 0) ... n is -errno`. errno is left
// holding the same error.
//
// A host never sees an errno. What it is told (a port's error word, the
// number in a log line) is a Windows Sockets number, because the hosts were
// written against Windows Sockets; WinsockNumber below is the only place that
// turns one into the other.
#pragma once

#include <cerrno>
#include <cstdint>

namespace pf {

// Failures the library tells apart, as the calls answer them.
constexpr int kErrAgain = -EAGAIN;           // nothing to read, or no room to send, now
constexpr int kErrInProgress = -EINPROGRESS; // a non-blocking connect is under way
constexpr int kErrMsgSize = -EMSGSIZE;       // a datagram longer than the buffer (its data is lost)
constexpr int kErrConnReset = -ECONNRESET;
constexpr int kErrConnAborted = -ECONNABORTED;
constexpr int kErrConnRefused = -ECONNREFUSED;
constexpr int kErrNotSocket = -ENOTSOCK;     // socket number 0, which names no socket
constexpr int kErrFamily = -EAFNOSUPPORT;    // an address of a family the call cannot answer in

// Whether a failure only means "not now": the call would have had to wait,
// or a connect goes on in the background. Windows Sockets gives both one
// number, and the library treats them alike.
constexpr bool WouldBlock(int err)
{
    return err == kErrAgain || err == kErrInProgress;
}

namespace detail {

struct WinsockPair {
    int err; // negative errno
    uint16_t wsa;
};

// The errno values a socket call can fail with, and their Windows Sockets
// numbers. Where two errno values share a number, the first is the one whose
// text a log line shows for it.
constexpr WinsockPair kWinsockTable[] = {
    {-EINTR, 10004},           {-EBADF, 10009},        {-EACCES, 10013},
    {-EFAULT, 10014},          {-EINVAL, 10022},       {-EMFILE, 10024},
    {-EAGAIN, 10035},          {-EINPROGRESS, 10035},  {-EALREADY, 10037},
    {-ENOTSOCK, 10038},        {-EDESTADDRREQ, 10039}, {-EMSGSIZE, 10040},
    {-EPROTOTYPE, 10041},      {-ENOPROTOOPT, 10042},  {-EPROTONOSUPPORT, 10043},
    {-ESOCKTNOSUPPORT, 10044}, {-EOPNOTSUPP, 10045},   {-EPFNOSUPPORT, 10046},
    {-EAFNOSUPPORT, 10047},    {-EADDRINUSE, 10048},   {-EADDRNOTAVAIL, 10049},
    {-ENETDOWN, 10050},        {-ENETUNREACH, 10051},  {-ENETRESET, 10052},
    {-ECONNABORTED, 10053},    {-ECONNRESET, 10054},   {-EPIPE, 10054},
    {-ENOBUFS, 10055},         {-EISCONN, 10056},      {-ENOTCONN, 10057},
    {-ESHUTDOWN, 10058},       {-ETOOMANYREFS, 10059}, {-ETIMEDOUT, 10060},
    {-ECONNREFUSED, 10061},    {-ELOOP, 10062},        {-ENAMETOOLONG, 10063},
    {-EHOSTDOWN, 10064},       {-EHOSTUNREACH, 10065},
};

} // namespace detail

// The Windows Sockets number a host is told for `err` (a negative errno). A
// failure without a number of its own is "invalid argument", 10022.
constexpr uint16_t WinsockNumber(int err)
{
    for (const detail::WinsockPair &p : detail::kWinsockTable)
        if (p.err == err)
            return p.wsa;
    return 10022;
}

// The system's reason for Windows Sockets number `wsa`, as log lines give it;
// "unknown error" for a number the table does not hold.
const char *WinsockText(int wsa);
// The system's own reason for `err` (a negative errno), for log lines.
const char *ErrorText(int err);

} // namespace pf
