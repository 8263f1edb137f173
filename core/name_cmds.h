// Connections by host name (command 120) and name lookups (command 124),
// and what the library's life cycle and readiness loop do for them.
#pragma once

#include "common/commands.h"

#include <cstdint>

uint16_t CmdTcpOpenName(TcpOpenNameRecord *c);
uint16_t CmdResolve(ResolveRecord *c);

// Whether a readiness-loop message belongs to the connections by name, and
// its handling (takes the library's lock itself).
bool IsNameMessage(uint32_t message);
void OnNameMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

// Life cycle. NamesStart when the loop exists; NamesStop at the start of
// unload (wakes hosts waiting in 124); NamesJoin waits at most ms for the
// lookup threads, false when one had to be left running; NamesReleaseAll
// (under the lock, or in the child of a fork) closes every attempt and
// forgets every connection by name; NamesAfterFork first thing in the child.
void NamesStart();
void NamesStop();
bool NamesJoin(uint32_t ms);
void NamesReleaseAll();
void NamesAfterFork();
