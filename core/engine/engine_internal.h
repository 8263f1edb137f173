// Between the engine's own files: what transports share and what the
// readiness path needs of them. Command files include engine.h only.
#pragma once

#include "common/port_table.h"

#include <cstdint>

// A notice that carried a socket error ends the port (with its log line
// and error word): true when it did.
bool EndedByNoticeError(Port *z, int error);

// Sending ends after the last queued byte: the socket's sending side is
// shut, and the connection closed once the peer has closed too (at once when
// it already has).
void EndSending(Port *z);

// Hands a connection accepted on listener `lz` to the host: its number goes
// into the listener's input (the caller reserved the room), where the host
// takes it, and the listener is reported.
void HandOver(Port *lz, Port *nz);
// Accepts the connections waiting on listener `lz`, each into a TCP port of
// its own, and passes each to `adopt`. With `roomFirst` the listener's input
// must have room for the port's number before a connection is taken.
void AcceptPending(Port *lz, void (*adopt)(Port *lz, Port *nz), bool roomFirst);
// What a listener leaves behind: connections it accepted that the host
// never took are closed and their ports given back.
void DropUntaken(Port *lz);

// The plain TCP data path, which TLS uses underneath for its socket.
void TcpReceive(Port *z);
int TcpTransmit(Port *z);
int32_t TcpWatch(Port *z);

// A TLS listener's accepted connection: its handshake starts; it goes into
// the listener's input once the handshake is done.
void TlsAccepted(Port *lz, Port *nz);
