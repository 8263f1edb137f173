// Connections by host name (command 120) and name lookups (command 124).
#pragma once

#include "common/commands.h"

uint16_t CmdTcpOpenName(TcpOpenNameRecord *c);
uint16_t CmdResolve(ResolveRecord *c);
