// The port table: port control blocks and their queues. Each port's data
// travels in the rings of common/rings.h. Nothing here locks: every caller
// holds the library's critical section.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/rings.h"
#include "platform/inet_address.h"

constexpr int kMaxPorts = 4096;
constexpr int kPortQueues = 8;

// Port queues.
constexpr int kFreeQueue = 0;
constexpr int kEventQueue = 4;
constexpr int kTransmitQueue = 5;

// Port types that own a socket.
constexpr uint8_t kTypeUdp = 0x44;
constexpr uint8_t kTypeTcp = 0x45;

// Port states.
constexpr uint16_t kStateClosed = 1;
constexpr uint16_t kStateConnecting = 3;
constexpr uint16_t kStateEstablished = 5;
constexpr uint16_t kStateClosing = 6;
constexpr uint16_t kStatePeerClosed = 8;
constexpr uint16_t kStateListening = 15;
constexpr uint16_t kStateUdpOpen = 20;

#pragma pack(push, 1)

// Link pair and count of one queue; in an anchor, linkf and linkb are the
// first and last port + 2. 0 = not on the queue, 1 = the anchor.
struct QueueLink {
    int16_t linkf;
    int16_t linkb;
    int16_t cnt;
};

// One connection-event slot: on which activity it restarts, the message the
// host gets, and the delay in seconds (native byte order).
struct ConnEventSlot {
    uint8_t flg;
    uint8_t msg;
    uint16_t delay;
};

// The socket side of a port.
struct PortSocket {
    uint32_t socket;
    uint16_t status;
    uint16_t state;
    int32_t fd_flags;
    uint8_t a_flags;
};

// What a port's transport (core/engine/transport.h) keeps beside the
// record: which member holds is the transport's own business.
struct Transport;
struct TlsSession;
struct NameConnect;
union TransportState {
    TlsSession *tls;      // TLS on a connection or a listening port
    NameConnect *byName;  // a connection by name while it is being made
    uint8_t family;       // a UDP port on an address text: 4 or 6
};

struct Port {
    uint8_t tp;
    uint8_t status;
    uint16_t error;
    uint16_t pno;
    uint16_t port_no;
    // Never reported to the host. On an accepted connection that waits in a
    // listening port's input ring: that listening port's number, until the
    // host takes the connection.
    uint16_t listener;
    ConnEventSlot TcpEvents[2];
    QueueLink queues[kPortQueues];
    // The host's data: what came from the peer, and what is still to go.
    RingBuffer in;
    RingBuffer out;
    PortSocket sock;
    const Transport *transport;
    TransportState transportState;
    // The address a connection was made to (64, 120): kept after the socket
    // has forgotten it (a refused or reset connection has no peer any
    // more), for the log line that ends it and for the view of the ports.
    // The bytes of a pf::Address, which this packed record cannot align:
    // PortPeer and PortKeepPeer copy it.
    uint8_t peerAddress[sizeof(pf::Address)];
};

#pragma pack(pop)

extern Port PortTable[kMaxPorts];
extern QueueLink PortQueues[kPortQueues];

inline pf::Address PortPeer(const Port *z)
{
    pf::Address a;
    memcpy(&a, z->peerAddress, sizeof a);
    return a;
}
inline void PortKeepPeer(Port *z, const pf::Address &a)
{
    memcpy(z->peerAddress, &a, sizeof a);
}

// Ports and queues.
Port *PortByNumber(uint16_t pno);
// The port that a command names, or null after the command's own line in
// the log: `missing` with the port number for its one %d. The command then
// answers kResultBadPort.
Port *CommandPort(uint16_t pno, const char *missing) __attribute__((format(printf, 2, 0)));
void QueueAppend(int q, uint16_t pno);
void QueuePrepend(int q, uint16_t pno);
void QueueRemove(int q, uint16_t pno);
int QueuePeek(int q);
int QueueTake(int q);
// The next port off the free list (port 0 stays on it but is never handed
// out), or null when none is free. The port is as it was given back; the
// socket engine makes it new (PortTake).
Port *PortTakeFree();
// Whether the port is on the free list.
inline bool PortIsFree(const Port *z)
{
    return z->queues[kFreeQueue].linkf != 0;
}
