// Load and unload of the library, table building and clearing, and the
// main thread that pumps the hidden window.
#include "zeip.h"

#include "dir_cmds.h"
#include "file_cmds.h"
#include "zk_sock.h"

#include "../common/hexword.h"
#include "../common/zk_log.h"
#include "../common/zk_util.h"
#include "../platform/pf_socket.h"
#include "../platform/pf_thread.h"

#include <cstring>

pf::CritSec *cs;
pf::Event *pe;
int32_t peIsLocal;
pf::Window *hwnd;
std::atomic<int32_t> ShutdownFlg;
pf::Event *XmitWake;

namespace {
pf::Thread *MainThreadH;
pf::Thread *XmitThreadH;
} // namespace

void InitAll()
{
    BuildHexTables();
    for (int i = 0; i < MAX_FILE_HANDLES; i++)
        FileHandles[i] = pf::INVALID_HANDLE_VALUE;
    for (int i = 0; i < MAX_DIR_HANDLES; i++)
        DirHandles[i] = pf::INVALID_HANDLE_VALUE;
    for (int p = 0; p < MAX_ZKCB; p++) {
        ZkcbArray[p].zkcb_no = static_cast<uint16_t>(p);
        put_avail_zkcb(&ZkcbArray[p]);
    }
}

void TermAll()
{
    for (int i = 0; i < MAX_FILE_HANDLES; i++) {
        FreeFileHandle(i);
        FreeDirHandle(i);
    }
    for (int p = 0; p < MAX_ZKCB; p++) {
        _ZKCB *z = &ZkcbArray[p];
        if (z->d.ip_dll.socket != 0) {
            // Reset rather than close gracefully: nobody is left to drain.
            SetNoLinger(z->d.ip_dll.socket);
            pf::CloseSocket(z->d.ip_dll.socket);
        }
        deallocate_ring_buf(&z->b.bufs[0]);
        deallocate_ring_buf(&z->b.bufs[1]);
        memset(static_cast<void *>(z), 0, sizeof *z);
    }
    memset(zkcb_queues, 0, sizeof zkcb_queues);
}

uint32_t MainThread(void *)
{
    pf::Msg m;
    while (pf::GetMessage(hwnd, &m)) {
        if (ShutdownFlg.load())
            break;
        WndProc(hwnd, m.message, m.wParam, m.lParam);
    }
    return 0;
}

static void Attach()
{
    ShutdownFlg.store(0);
    InitAll();
    cs = pf::CritSecCreate();
    bool refused;
    if (!(pe = pf::EventOpenTrusted(PulseEventName, &refused)) && refused)
        W32Err("Attach: %s is not this account's; using a private pulse event", PulseEventName);
    peIsLocal = 0;
    if (!pe) {
        pe = pf::EventCreate(false, false);
        peIsLocal = 1;
    }
    pf::SocketsStartup();
    // The window's loop exists before load returns, so that a socket armed by
    // the very first command gets its notifications.
    hwnd = pf::WindowCreate();
    XmitWake = pf::EventCreate(true, false);
    MainThreadH = pf::ThreadStart(MainThread, nullptr);
    XmitThreadH = pf::ThreadStart(XmitThread, nullptr);
}

static void Detach()
{
    ShutdownFlg.store(1);
    pf::PostMessage(hwnd, WM_ZEIP_WAKE, 0, 0);
    pf::EventSet(XmitWake);
    pf::ThreadJoin(MainThreadH);
    pf::ThreadJoin(XmitThreadH);
    MainThreadH = XmitThreadH = nullptr;
    // A command still running finishes before anything is cleared.
    EnterCS();
    TermAll();
    pf::WindowDestroy(hwnd);
    hwnd = nullptr;
    for (int p = 0; p < MAX_ZKCB; p++)
        KillZkcb(&ZkcbArray[p]);
    FreeBufAddrs();
    // A pulse event opened by name stays in the system for its other users.
    pf::EventClose(pe);
    pe = nullptr;
    peIsLocal = 0;
    pf::EventClose(XmitWake);
    XmitWake = nullptr;
    LeaveCS();
    pf::CritSecDelete(cs);
    cs = nullptr;
}

int32_t DllEntryPoint(void *, uint32_t tp, void *)
{
    if (tp == 1)
        Attach();
    else if (tp == 0)
        Detach();
    return 1;
}
