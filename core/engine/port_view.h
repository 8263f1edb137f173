// The view of the ports: what a person or a host sees of each port in use,
// copied under the library's lock so that it can be formatted and sent
// without it. Command 125 pages through it; the control socket
// (core/control_socket.cpp) sends it to zeipctl.
#pragma once

#include "platform/inet_address.h"

#include <cstddef>
#include <cstdint>

struct PortView {
    uint16_t pno;
    uint16_t owner;
    uint8_t tp;        // kTypeTcp, kTypeUdp, or 0
    uint8_t family;    // 4, 6, or 0 without a socket
    uint16_t state;
    uint16_t error;    // the port error word
    uint8_t armed;     // the report flags of 65
    uint8_t tlsState;  // as 133 answers it
    const char *transport;
    char tlsProtocol[16];
    pf::Address local; // family kFamilyNone when unknown
    pf::Address peer;
    uint32_t in;       // bytes waiting for the host
    uint32_t out;      // bytes waiting to be sent
    struct Timer {
        uint8_t msg;   // 0: the timer is off
        uint16_t delay;
        int32_t left;  // seconds until it fires; -1 while it is not running
    } timers[2];
};

// Fills `views` with the ports in use numbered `from` and up, at most
// `most` of them, in the order of their numbers; answers how many. `*next`
// is the number to go on from, 0 once the table has been read to its end.
// The caller holds the library's lock.
int PortViews(uint16_t from, PortView *views, int most, uint16_t *next);

// Texts for the view: a port state's name ("established"; null for a word
// that names none), the report flags as "input+closed" ("-" for none).
const char *PortStateName(uint16_t state);
void ArmedText(uint8_t armed, char *out, size_t size);
