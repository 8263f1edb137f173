// A port's transport: how its socket is read, written and watched, and what
// goes with the port when its connection ends. Each port points at one
// (Port::transport); the engine calls through the table and never asks
// which transport a port has. TLS is a transport of its own that moves its
// ciphertext over the port's TCP socket underneath.
//
// To add one: a file in this folder that defines its table and the functions
// behind it, and one line in the list below. Whatever it keeps per port goes
// in Port::transportState (a member of its own in that union).
#pragma once

#include "common/port_table.h"

#include <cstdint>

struct Transport {
    // How the view of the ports names it ("tcp", "tls-listener", ...).
    const char *name;
    // One readiness notice serviced; `error` is the negative errno the
    // notice carried, 0 for none (and when a command services the port).
    void (*service)(Port *z, int error);
    // What the socket holds, into the input ring.
    void (*receive)(Port *z);
    // What the output ring holds, out: 1 when bytes moved.
    int (*send)(Port *z);
    // For an empty output ring: the host's own block sent at once, answering
    // the bytes taken (-1: queue it all and send from the ring). Null for a
    // transport whose bytes must pass through the ring.
    int (*sendStraight)(Port *z, const void *buf, int len);
    // The notification set the port needs now.
    int32_t (*watch)(Port *z);
    // The connection ends (`final` false: what the host may still ask about
    // stays) or the port itself goes (`final` true: everything goes).
    void (*end)(Port *z, bool final);
};

// The registered transports.
extern const Transport kNoTransport;       // ports that own no socket
extern const Transport kTcpTransport;      // TCP bytes straight to the socket
extern const Transport kListenerTransport; // a listening TCP port
extern const Transport kTlsTransport;      // TLS over the port's TCP socket
extern const Transport kTlsListenerTransport;
extern const Transport kUdpTransport;          // datagrams in 8-byte records
extern const Transport kUdpAddressedTransport; // datagrams in 24-byte records
extern const Transport kByNameTransport;       // a connection by name being made

// The port goes over to transport `t`, whose state starts empty.
inline void PortUse(Port *z, const Transport *t)
{
    z->transport = t;
    z->transportState = TransportState{};
}

// Transport operations that do nothing, for tables that need no more.
void NoService(Port *z, int error);
void NoReceive(Port *z);
int NoSend(Port *z);
int32_t NoWatch(Port *z);
void NoEnd(Port *z, bool final);
