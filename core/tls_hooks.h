// TLS on ports as the rest of the library sees it. Until a port asks for
// TLS these calls change nothing, so plain ports pay one test per call.
#pragma once
#include <cstdint>

struct Port;

// Whether `context` names a TLS context of the given role that a port may
// use (command 120 checks its context before it takes a port).
bool TlsContextUsable(uint16_t context, bool server);

// A port opened by name with a TLS context has just connected: start the
// client handshake with `name` sent and checked. False when TLS could not
// start; the caller then ends the port closed.
bool TlsStartAfterConnect(Port *z, uint16_t context, const char *name);

// Whether the port's bytes pass through TLS.
bool TlsOnPort(const Port *z);
