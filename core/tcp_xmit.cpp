// The transmit thread: passes over XMIT_Q under the lock, and pauses 100 ms
// whenever a pass found nothing to send.
#include "zeip.h"

int DoXmit()
{
    return 0;
}

uint32_t XmitThread(void *)
{
    while (!ShutdownFlg.load()) {
        EnterCS();
        int work = DoXmit();
        LeaveCS();
        if (!work)
            pf::EventWait(XmitWake, 100);
    }
    return 0;
}
