// TLS on ports as the rest of the library sees it. Until a port asks for
// TLS these calls change nothing, so plain ports pay one test per call.
#pragma once
#include <cstdint>

#include "common/commands.h"

struct Port;

struct ssl_ctx_st;

// Whether `context` names a TLS context of the given role that a port may
// use.
bool TlsContextUsable(uint16_t context, bool server);
// The context numbered `context` when it has the role asked for, with a
// reference the caller holds until it calls TlsContextDrop; null when there
// is none. A connection by name holds its context from command 120 on, so
// that setting the number up again or freeing it meanwhile changes nothing
// for it.
ssl_ctx_st *TlsContextHold(uint16_t context, bool server);
void TlsContextDrop(ssl_ctx_st *ctx);

// A port opened by name with a TLS context has just connected: start the
// client handshake with `ctx` (the session takes its own reference) and
// `name` sent and checked. The port stays ST_CONNECTING until the handshake
// ends; it then reports connected, or ends closed with its port error word
// (a timeout when the handshake has not ended by the tick `due`). False
// when TLS could not start; the caller then ends the port closed.
bool TlsStartAfterConnect(Port *z, ssl_ctx_st *ctx, const char *name, uint32_t due);

// Whether the port's bytes pass through TLS (a connection with a live TLS
// session; a listening port is not one).
bool TlsOnPort(const Port *z);
// Whether a listening port hands its connections to TLS first.
bool TlsListening(const Port *z);

// The TLS side of the socket engine: one notice serviced, the input
// decrypted into the ring, the output ring encrypted and sent (1 when bytes
// moved), and the notification set the session needs.
void TlsServicePort(Port *z);
void TlsReceive(Port *z);
int TlsTransmit(Port *z);
int32_t TlsWatchSet(Port *z);

// A connection accepted on a TLS listening port: its handshake starts; it
// goes into the listener's input ring only once the handshake is done.
void TlsAccepted(Port *lz, Port *nz);

// A port's socket ends (`final` false: what 133 reports is kept) or the port
// itself goes (`final` true).
void TlsPortEnded(Port *z, bool final);
// Every TLS session and context let go, sending nothing (unload, reinit, the
// child of a fork).
void TlsReleaseAll();

// A connection accepted on a TLS listening port that has not finished its
// handshake within this time is closed, never reported; TlsSweepHandshakes
// (the transmit thread, on each pass) ends it, and a connection by name
// whose handshake outlasts its attempt's time.
constexpr int kAcceptHandshakeMs = 30000;
void TlsSweepHandshakes();
// TLS sessions alive now.
int TlsLiveSessions();

// Commands.
uint16_t CmdTlsContext(TlsContextRecord *c);
uint16_t CmdTlsContextFree(TlsContextFreeRecord *c);
uint16_t CmdTlsStart(TlsStartRecord *c);
uint16_t CmdTlsStatus(TlsStatusRecord *c);

// Between the commands and the sessions.
// The context numbered `context` when it has the role asked for, else null.
ssl_ctx_st *TlsContextGet(uint16_t context, bool server);
// Every context freed (its sessions keep what they use).
void TlsContextsRelease();
// Starts TLS on a connected or listening port with `ctx` (the port takes a
// reference). `name`: the name sent and checked (client), null for none.
// Answers a command result: 0, or kResultWrongState.
uint16_t TlsBegin(Port *z, ssl_ctx_st *ctx, bool server, const char *name, bool noVerify);
// Fills the answer of command 133.
void TlsStatusOf(Port *z, TlsStatusRecord *c);
