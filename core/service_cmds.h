// The host-service command handlers: event polling and the seconds clock,
// the message buffer and server state table, string replacement,
// configuration and version, and encryption. The handlers run inside the
// library's critical section.
#pragma once

#include "common/commands.h"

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

// ---- Message buffer and server state table

// One byte stream shared by every caller, and 40 slots in which server
// processes publish that they are alive.
uint16_t CmdMsgWrite(_UCS_MSG_WRITE *c);
uint16_t CmdMsgRead(_UCS_MSG_READ *c);
uint16_t CmdUpdateState(_UCS_UPDATE_STATE *c);
uint16_t CmdRemoveState(_UCS_REMOVE_STATE *c);
uint16_t CmdGetState(_UCS_GET_STATE *c);
uint16_t CmdCheckState(_UCS_CHECK_STATE *c);

// ---- String replacement

// Refuses lengths whose record would reach past the entry point's data area
// or the host's block: 16 + Str1Len + Str2Len + max(StrLen, MaxLen) bytes.
uint16_t CmdReplStr(_UCS_REPL_STR *c);

// ---- Configuration and version

uint16_t CmdConfig(_UCS_CONFIG *c);
// Ends and starts the library's state afresh.
uint16_t CmdReinit(void *);
uint16_t CmdVersion(_UCS_VERSION *c);
uint16_t CmdGetVer(_UCS_GET_VER *c);

// ---- Encryption

uint16_t CmdDesSet(_UCS_DES_SET *c);
uint16_t CmdDesEncrypt(_UCS_DES_ENCRYPT *c);
uint16_t CmdDesDecrypt(_UCS_DES_DECRYPT *c);
