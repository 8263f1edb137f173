// A socket notification belongs to one socket's life: one that the loop
// took before a port's socket was closed says nothing about the socket the
// port holds later, even under the same descriptor number.
#include "support/net.h"

#include "common/port_table.h"
#include "core/engine/engine.h"
#include "core/library.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;

namespace {

class SocketLife : public LibTest {};

// A plain listening socket on loopback, as a peer program would hold.
int PeerListener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 4);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

} // namespace

TEST_F(SocketLife, NotificationTakenBeforeThePortsSocketWasReplacedIsDropped)
{
    uint16_t peerPort;
    const int l = PeerListener(&peerPort);
    const uint16_t p = Open(peerPort);
    ASSERT_LT(p, 4096);
    const int first = accept(l, nullptr, nullptr);
    ASSERT_GE(first, 0);

    // What the loop would hand the main thread for this socket, had the
    // peer reset it: taken now, delivered after the port has a new socket.
    LockLibrary();
    const uint32_t old = PortTable[p].sock.socket;
    const pf::SocketNotice stale = pf::NoticeFor(old, pf::kWatchClose, pf::kErrConnReset);
    UnlockLibrary();

    ASSERT_EQ(Release(p), 0);
    // Take every other port, so that the next connection gets number p.
    for (;;) {
        Block b(kCmdAllocPort);
        b.data()[0] = kTypeTcp;
        const uint16_t q = Call(b);
        ASSERT_LT(q, 4096);
        if (q == p) {
            ASSERT_EQ(Release(p), 0);
            break;
        }
    }
    ASSERT_EQ(Open(peerPort), p);
    const int second = accept(l, nullptr, nullptr);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; }));

    OnPortNotice(&PortTable[p], stale);
    EXPECT_EQ(StateOf(p), kStateEstablished);
    ASSERT_EQ(send(second, "hi", 2, 0), 2);
    EXPECT_TRUE(WaitFor([&] { return ReadAvail(p) == 2; }));

    // The same notification for the socket's present life is applied.
    LockLibrary();
    const uint32_t now = PortTable[p].sock.socket;
    const pf::SocketNotice current = pf::NoticeFor(now, pf::kWatchClose, pf::kErrConnReset);
    UnlockLibrary();
    OnPortNotice(&PortTable[p], current);
    EXPECT_NE(StateOf(p), kStateEstablished);
    close(first);
    close(second);
    close(l);
}
