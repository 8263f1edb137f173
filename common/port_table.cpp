// The port table and its queues. Queue links are port numbers plus 2, so
// that 0 can mean "not on this queue" and 1 "the anchor".
#include "common/logs.h"
#include "common/port_table.h"


Port PortTable[kMaxPorts];
QueueLink PortQueues[kPortQueues];

Port *PortByNumber(uint16_t pno)
{
    // Every number below kMaxPorts gives a slot, free or in use; only numbers out of range give
    // null.
    return pno < kMaxPorts ? &PortTable[pno] : nullptr;
}

Port *CommandPort(uint16_t pno, const char *missing)
{
    Port *z = PortByNumber(pno);
    if (!z)
        ZeipLog(missing, pno);
    return z;
}

// link is a stored port number + 2, so port 7 is held as 9 and only values of 2 or more may come
// here.
static QueueLink &LinksOf(int16_t link, int q)
{
    return PortTable[link - 2].queues[q];
}

void QueueAppend(int q, uint16_t pno)
{
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    // A port already on the queue (linkf not 0) stays where it is, so a second append neither
    // duplicates nor moves it.
    if (b.linkf != 0)
        return;
    if (a.linkf >= 2) {
        LinksOf(a.linkb, q).linkf = static_cast<int16_t>(pno + 2);
        b.linkb = a.linkb;
    } else {
        a.linkf = static_cast<int16_t>(pno + 2);
        b.linkb = 1;
    }
    b.linkf = 1;
    a.linkb = static_cast<int16_t>(pno + 2);
    a.cnt++;
}

void QueuePrepend(int q, uint16_t pno)
{
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    if (b.linkf != 0)
        return;
    if (a.linkf >= 2) {
        LinksOf(a.linkf, q).linkb = static_cast<int16_t>(pno + 2);
        b.linkf = a.linkf;
    } else {
        a.linkb = static_cast<int16_t>(pno + 2);
        b.linkf = 1;
    }
    b.linkb = 1;
    a.linkf = static_cast<int16_t>(pno + 2);
    a.cnt++;
}

void QueueRemove(int q, uint16_t pno)
{
    if (pno >= kMaxPorts)
        return;
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    // A port not on the queue is ignored. Only linkf is cleared, because linkf alone marks
    // membership.
    if (b.linkf == 0)
        return;
    if (b.linkb == 1)
        a.linkf = b.linkf;
    else
        LinksOf(b.linkb, q).linkf = b.linkf;
    if (b.linkf == 1)
        a.linkb = b.linkb;
    else
        LinksOf(b.linkf, q).linkb = b.linkb;
    b.linkf = 0;
    a.cnt--;
}

int QueuePeek(int q)
{
    const QueueLink &a = PortQueues[q];
    return a.linkf >= 2 ? a.linkf - 2 : -1;
}

int QueueTake(int q)
{
    int pno = QueuePeek(q);
    if (pno >= 0)
        QueueRemove(q, static_cast<uint16_t>(pno));
    return pno;
}

Port *PortTakeFree()
{
    int pno = QueueTake(kFreeQueue);
    if (pno < 0)
        return nullptr;
    // Port 0 is never handed out. It goes back to the tail and the next port is taken. If that is
    // port 0 again, it was the only free port, so it is put back and null is returned.
    if (pno == 0) {
        QueueAppend(kFreeQueue, 0);
        pno = QueueTake(kFreeQueue);
        if (pno < 0)
            return nullptr;
        if (pno == 0) {
            QueueAppend(kFreeQueue, 0);
            return nullptr;
        }
    }
    return &PortTable[pno];
}
