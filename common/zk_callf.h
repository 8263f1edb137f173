// Host services: event polling and the seconds clock, the message buffer and
// server state table, and string replacement. The command handlers run
// inside the library's critical section.
#pragma once

#include "zk_cmds.h"

#include <cstdint>

// ---- Event polling and the seconds clock

// Seconds of the library's clock; it starts at 0xF800 and wraps. Values are
// compared by 16-bit subtraction read as signed.
extern uint16_t SecTimer;
void UpdateSecTimer();
// The next due timed event for host queue n (and then EVENT_TIMQ): 1 with
// its tag and message, or 0.
int GetEvent(int16_t n, int32_t *p_no, int16_t *msg);

uint16_t CmdTcpQGet(_UCS_TCP_Q_GET *c);
uint16_t CmdTcpQGetPoll(_UCS_TCP_Q_GET *c);
uint16_t CmdTcpQAdd(_UCS_TCP_Q_ADD *c);
uint16_t CmdTcpQDel(_UCS_TCP_Q_DEL *c);
uint16_t CmdTcpQInit();
uint16_t CmdTcpSetEvents(_UCS_TCP_SET_EVENTS *c);
