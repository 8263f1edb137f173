// The core library's shared state and its life cycle: the one lock, the
// pulse event, the readiness loop, the threads, and the dispatcher.
#pragma once

#include "common/commands.h"
#include "platform/locks_events.h"
#include "platform/readiness_loop.h"

#include <atomic>
#include <cstdint>

extern pf::Lock *LibraryLock;
extern pf::Event *PulseEvent;
extern int32_t PulseIsLocal;
extern pf::ReadinessLoop *EventLoop;
extern std::atomic<int32_t> ShuttingDown;

constexpr const char *PulseEventName = "ZenkelIPPulseProcess";

inline void LockLibrary()
{
    pf::LockEnter(LibraryLock);
}
inline void UnlockLibrary()
{
    pf::LockLeave(LibraryLock);
}

// The dispatcher: runs the command in the block of CmdLen bytes at c under
// the lock and writes the result word and the done marker. Nothing at or
// past c + CmdLen is read or written; the calling thread's read limit
// (ThisCall) must be set first.
void DispatchCommand(int32_t CmdLen, unsigned char *c);
// Writes the result word (when the block holds it) and the done marker.
void AnswerBlock(int32_t CmdLen, unsigned char *c, uint16_t result);

// Load and unload: tp 1 attaches the library to the process, 0 detaches it.
int32_t OnLoadUnload(void *inst, uint32_t tp, void *reserved);
void InitAll();
void TermAll();

uint32_t LoopThread(void *Parm);
uint32_t TransmitThread(void *Parm);
int TransmitPending();
// Wakes the transmit thread from its idle pause (used at unload).
extern pf::Event *TransmitWake;

// The hex-word entry, converting around Main.
int32_t HexWordEntry(char *h);
extern "C" int32_t D3NTEP(char *h);
extern "C" void DiroriZED(char *h);
