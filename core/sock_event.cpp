// Socket notifications of the hidden window.
#include "zeip.h"

intptr_t WndProc(pf::Window *, uint32_t message, uintptr_t, intptr_t)
{
    if (message >= pf::WM_USER && message < pf::WM_USER + 4096)
        return 0;
    return 0;
}
