// TLS commands (130 to 133) and the table of TLS contexts they keep. The
// sessions themselves are a transport of the socket engine
// (core/engine/tls.cpp).
#pragma once

#include "common/commands.h"

#include <cstdint>

struct ssl_ctx_st;

uint16_t CmdTlsContext(TlsContextRecord *c);
uint16_t CmdTlsContextFree(TlsContextFreeRecord *c);
uint16_t CmdTlsStart(TlsStartRecord *c);
uint16_t CmdTlsStatus(TlsStatusRecord *c);

// The context numbered `context` when it has the role asked for, else null.
ssl_ctx_st *TlsContextGet(uint16_t context, bool server);
// Whether `context` names a TLS context of the given role that a port may
// use.
bool TlsContextUsable(uint16_t context, bool server);
// The context numbered `context` when it has the role asked for, with a
// reference the caller holds until it lets go of it (TlsContextDrop); null
// when there is none. A connection by name holds its context from command
// 120 on, so that setting the number up again or freeing it meanwhile
// changes nothing for it.
ssl_ctx_st *TlsContextHold(uint16_t context, bool server);
// Every context freed (sessions and listeners keep what they use): at
// unload, reinit and in the child of a fork.
void TlsContextsRelease();
