// The core library's shared state and its life cycle: the one lock, the
// pulse event, the hidden window, the threads, and the dispatcher.
#pragma once

#include "common/commands.h"
#include "platform/readiness_loop.h"
#include "platform/locks_events.h"

#include <atomic>
#include <cstdint>

extern pf::CritSec *cs;
extern pf::Event *pe;
extern int32_t peIsLocal;
extern pf::Window *hwnd;
extern std::atomic<int32_t> ShutdownFlg;

constexpr const char *PulseEventName = "ZenkelIPPulseProcess";
constexpr uint32_t WM_ZEIP_WAKE = 8000;

inline void EnterCS()
{
    pf::CritSecEnter(cs);
}
inline void LeaveCS()
{
    pf::CritSecLeave(cs);
}

// The dispatcher: runs the command in the block of CmdLen bytes at c under
// the lock and writes the result word and the done marker. Nothing at or
// past c + CmdLen is read or written; the calling thread's read limit
// (ThisCall) must be set first.
void Main(int32_t CmdLen, unsigned char *c);

// Load and unload: tp 1 attaches the library to the process, 0 detaches it.
int32_t DllEntryPoint(void *inst, uint32_t tp, void *reserved);
void InitAll();
void TermAll();

uint32_t MainThread(void *Parm);
intptr_t WndProc(pf::Window *w, uint32_t message, uintptr_t wParam, intptr_t lParam);
uint32_t XmitThread(void *Parm);
int DoXmit();
// Wakes the transmit thread from its idle pause (used at unload).
extern pf::Event *XmitWake;

// The hex-word entry, converting around Main.
int32_t ZeipDll(char *h);
extern "C" int32_t D3NTEP(char *h);
extern "C" void DiroriZED(char *h);
