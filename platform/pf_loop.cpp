#include "pf_loop.h"

#include "pf_socket.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pf {

namespace {

// Epoll data of a socket: its number and the generation of its selection,
// so that a notification taken out of the kernel just before the socket was
// closed (and its number reused) is recognised as stale.
constexpr uint64_t kPostedTag = ~0ull;

uint64_t Tag(uint32_t s, uint32_t gen)
{
    return (static_cast<uint64_t>(gen) << 32) | s;
}

struct Selection {
    uint32_t message = 0;
    int32_t events = 0;
    uint32_t gen = 0;
    bool inLoop = false;  // registered with the kernel
    bool armed = false;   // and able to report; a one-shot report disarms it
    bool closeReported = false;
};

// Selections by socket number. Sockets are process-wide, so is this table.
std::mutex SelMu;
std::vector<Selection> Sel;

Selection &SelectionOf(uint32_t s)
{
    if (s >= Sel.size())
        Sel.resize(s + 64);
    return Sel[s];
}

} // namespace

struct Window {
    int ep = -1;
    int wake = -1;
    std::mutex mu;
    std::deque<Msg> posted;
    epoll_event ready[64];
    int nready = 0;
    int iready = 0;
};

Window *WindowCreate()
{
    Window *w = new Window;
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->ep < 0 || w->wake < 0) {
        WindowDestroy(w);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kPostedTag;
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
    return w;
}

void WindowDestroy(Window *w)
{
    if (!w)
        return;
    {
        // Sockets still selected leave the loop with it.
        std::lock_guard<std::mutex> g(SelMu);
        for (Selection &s : Sel)
            if (s.inLoop) {
                s.inLoop = false;
                s.armed = false;
                s.events = 0;
                s.gen++;
            }
    }
    if (w->ep >= 0)
        close(w->ep);
    if (w->wake >= 0)
        close(w->wake);
    delete w;
}

bool PostMessage(Window *w, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!w)
        return false;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->posted.push_back(Msg{message, wParam, lParam});
    }
    uint64_t one = 1;
    return write(w->wake, &one, sizeof one) == sizeof one;
}

// Turns the readiness of a selected socket into its notification. Answers
// false for a notification of a socket that has been closed or re-selected
// meanwhile.
static bool SocketMessage(const epoll_event &ev, Msg *m)
{
    const uint32_t s = static_cast<uint32_t>(ev.data.u64);
    const uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
    const uint32_t re = ev.events;
    uint32_t message;
    int32_t set;
    {
        std::lock_guard<std::mutex> g(SelMu);
        if (s >= Sel.size())
            return false;
        Selection &sel = Sel[s];
        if (sel.gen != gen || !sel.inLoop)
            return false;
        message = sel.message;
        set = sel.events;
        sel.armed = false;
        if (re & (EPOLLRDHUP | EPOLLHUP))
            sel.closeReported = true;
    }
    uint16_t err = 0;
    if (re & EPOLLERR) {
        int e = 0;
        socklen_t len = sizeof e;
        if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0)
            err = WsaError(e);
    }
    const bool closed = re & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    int32_t code;
    if ((set & FD_CONNECT) && (re & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        code = FD_CONNECT;
    else if ((set & FD_ACCEPT) && (re & EPOLLIN))
        code = FD_ACCEPT;
    else if ((set & FD_READ) && (re & EPOLLIN))
        code = FD_READ;
    else if (closed)
        code = FD_CLOSE;
    else if ((set & FD_WRITE) && (re & EPOLLOUT))
        code = FD_WRITE;
    else
        code = 0;
    m->message = message;
    m->wParam = s;
    m->lParam = static_cast<intptr_t>((static_cast<uint32_t>(err) << 16) | static_cast<uint32_t>(code));
    return true;
}

int GetMessage(Window *w, Msg *m)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(w->mu);
            if (!w->posted.empty()) {
                *m = w->posted.front();
                w->posted.pop_front();
                return 1;
            }
        }
        while (w->iready < w->nready) {
            const epoll_event &ev = w->ready[w->iready++];
            if (ev.data.u64 == kPostedTag) {
                uint64_t n;
                while (read(w->wake, &n, sizeof n) == sizeof n) {
                }
                break; // look at the posted queue first
            }
            if (SocketMessage(ev, m))
                return 1;
        }
        if (w->iready < w->nready)
            continue;
        int n = epoll_wait(w->ep, w->ready, 64, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        w->nready = n;
        w->iready = 0;
    }
}

void AsyncSelect(Window *w, uint32_t s, uint32_t message, int32_t events)
{
    std::lock_guard<std::mutex> g(SelMu);
    Selection &sel = SelectionOf(s);
    sel.message = message;
    sel.events = events;
    sel.gen++;
    if (events == 0 || !w) {
        // A selection that has reported is quiet already; one still armed
        // leaves the loop, so that not even a hang-up is reported.
        if (sel.armed && w) {
            epoll_ctl(w->ep, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);
            sel.inLoop = false;
        }
        sel.armed = false;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if (events & (FD_READ | FD_ACCEPT))
        ev.events |= EPOLLIN;
    if (events & (FD_WRITE | FD_CONNECT))
        ev.events |= EPOLLOUT;
    if ((events & FD_CLOSE) && !sel.closeReported)
        ev.events |= EPOLLRDHUP;
    ev.data.u64 = Tag(s, sel.gen);
    int op = sel.inLoop ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(w->ep, op, static_cast<int>(s), &ev) != 0 && errno == ENOENT)
        epoll_ctl(w->ep, EPOLL_CTL_ADD, static_cast<int>(s), &ev);
    sel.inLoop = true;
    sel.armed = true;
}

void ForgetSocket(uint32_t s)
{
    std::lock_guard<std::mutex> g(SelMu);
    if (s >= Sel.size())
        return;
    // The kernel drops a closed descriptor from every epoll set by itself.
    Selection &sel = Sel[s];
    sel.inLoop = false;
    sel.armed = false;
    sel.events = 0;
    sel.closeReported = false;
    sel.gen++;
}

} // namespace pf
