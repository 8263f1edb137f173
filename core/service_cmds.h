// The host-service command handlers: event polling and the seconds clock,
// the message buffer and server state table, string replacement,
// configuration and version, and encryption. The handlers run inside the
// library's critical section.
#pragma once

#include "common/commands.h"
#include "common/timer_queue.h"

#include <cstdint>

// ---- Event polling and the seconds clock

// The seconds clock, SecTimer and UpdateSecTimer, is common/timer_queue.h's.
// The next due timed event for host queue n (and then kEventTimerQueue): 1 with
// its tag and message, or 0.
int TakeDueEvent(int16_t n, int32_t *p_no, int16_t *msg);

uint16_t CmdEventGet(EventGetRecord *c);
uint16_t CmdEventGetPoll(EventGetRecord *c);
uint16_t CmdEventAdd(EventAddRecord *c);
uint16_t CmdEventDelete(EventDeleteRecord *c);
uint16_t CmdEventInit();
uint16_t CmdTcpSetEvents(TcpSetEventsRecord *c);

// ---- Message buffer and server state table

// One byte stream shared by every caller, and 40 slots in which server
// processes publish that they are alive.
uint16_t CmdMsgWrite(MsgWriteRecord *c);
uint16_t CmdMsgRead(MsgReadRecord *c);
uint16_t CmdUpdateState(UpdateStateRecord *c);
uint16_t CmdRemoveState(RemoveStateRecord *c);
uint16_t CmdGetState(GetStateRecord *c);
uint16_t CmdCheckState(CheckStateRecord *c);

// ---- String replacement

// Refuses lengths whose record would reach past the entry point's data area
// or the host's block: 16 + Str1Len + Str2Len + max(StrLen, MaxLen) bytes.
uint16_t CmdReplaceString(ReplaceStringRecord *c);

// ---- Configuration and version

uint16_t CmdConfig(ConfigRecord *c);
// Ends and starts the library's state afresh.
uint16_t CmdReinit(void *);
uint16_t CmdVersion(VersionRecord *c);
uint16_t CmdGetVer(GetVerRecord *c);

// ---- Encryption

uint16_t CmdDesSet(DesSetRecord *c);
uint16_t CmdDesEncrypt(DesEncryptRecord *c);
uint16_t CmdDesDecrypt(DesDecryptRecord *c);
