// Host-style wrappers of the port and connection commands, and peer
// programs (Python, from outside this project) that the tests talk to.
#pragma once

#include "host.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zt {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001;

struct Status {
    uint16_t result;
    uint8_t tp, status;
    uint16_t error, port_no, state;
    uint32_t rip, lip;
    uint16_t rport, lport;
};

struct Polled {
    uint16_t result;
    uint32_t p_no;
    uint16_t msg, tp, state;
};

uint16_t Listen(uint16_t localPort, uint16_t port_no = 0, uint32_t ip = kLoopback);
uint16_t GetListen(uint16_t pno);
uint16_t Open(uint16_t remPort, uint16_t port_no = 0, uint32_t ip = kLoopback);
uint16_t UdpOpen(uint16_t localPort, uint16_t port_no = 0, uint32_t ip = kLoopback);
// Command 55 (or 54 when `text`): the bytes read, result in *result.
Bytes Read(uint16_t pno, uint16_t max, uint16_t *result = nullptr, bool text = false);
uint16_t Write(uint16_t pno, const Bytes &data);
uint16_t Close(uint16_t pno);
uint16_t Release(uint16_t pno);
uint16_t QSet(uint16_t pno, uint16_t flags);
Polled Poll(int16_t q = -1, uint16_t cmd = kCmdEventGetPoll);
Status PortStatus(uint16_t pno);
uint16_t ReadAvail(uint16_t pno);
// The local port a listening or connected port is bound to.
uint16_t LocalPort(uint16_t pno);
// A TCP port on 127.0.0.1 that nothing listens on (bound, read and let go).
uint16_t FreeTcpPort();

Bytes Pattern(size_t n, unsigned seed = 1);

// A peer program: python3 running tests/peers/<script> with arguments, its
// standard input and output connected to the test.
class Peer {
public:
    Peer(const std::string &script, const std::vector<std::string> &args);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    // The next line the peer printed (without its line end); "" at its end.
    std::string Line();
    void Say(const std::string &line);
    // Waits for the peer to end; its exit code.
    int Wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    int status_ = -1;
};

} // namespace zt

namespace zt {

// Internal views of a port, read under the library's lock without
// disturbing it (the status command may reset a port).
uint16_t StateOf(uint16_t pno);
int32_t InputCount(uint16_t pno);
int32_t OutputCount(uint16_t pno);
int32_t SelectedSet(uint16_t pno);
// SHA-256 of the bytes, in lower-case hex, as the peers print it.
std::string Sha256(const Bytes &b);

} // namespace zt
