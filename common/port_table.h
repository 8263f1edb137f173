// Port control blocks, their queues, and the ring buffers that carry each
// port's data. Nothing here locks: every caller holds the library's critical
// section.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

constexpr int MAX_PORTS = 4096;
constexpr int PORT_QUEUES = 8;

// Port queues.
constexpr int AVAIL_Q = 0;
constexpr int EVENT_Q = 4;
constexpr int XMIT_Q = 5;

// Port types that own a socket.
constexpr uint8_t TP_UDP = 0x44;
constexpr uint8_t TP_TCP = 0x45;

// Port states.
constexpr uint16_t ST_CLOSED = 1;
constexpr uint16_t ST_CONNECTING = 3;
constexpr uint16_t ST_ESTABLISHED = 5;
constexpr uint16_t ST_CLOSING = 6;
constexpr uint16_t ST_PEER_CLOSED = 8;
constexpr uint16_t ST_LISTENING = 15;
constexpr uint16_t ST_UDP_OPEN = 20;

// Ring geometry and limits.
constexpr int BUF_SIZE = 4084;
constexpr int MAX_RING_BUFS = 28756;          // whole buffers within 112 MiB
constexpr int32_t RING_CAP = 117440512;       // 112 MiB
constexpr int DIR_IN = 0;
constexpr int DIR_OUT = 1;
extern const int MaxBufs[2];

#pragma pack(push, 1)

// Link pair and count of one queue; in an anchor, linkf and linkb are the
// first and last port + 2. 0 = not on the queue, 1 = the anchor.
struct QueueLink {
    int16_t linkf;
    int16_t linkb;
    int16_t cnt;
};

// One buffer: the data area, then the link, so that the end of a buffer's
// data is where its link is stored.
struct RingBlock {
    uint8_t buf[BUF_SIZE];
    RingBlock *link;
};

// A ring of buffers closed into a circle. A position's "link" is the address
// of the link of the buffer holding it, which is also the end of that
// buffer's data area.
struct RingBuffer {
    uint8_t *buf_producer_cur;
    uint8_t *buf_producer_link;
    uint8_t *buf_consumer_cur;
    uint8_t *buf_consumer_link;
    int32_t buf_alloc_size;
    int32_t buf_cnt;
};

// One connection-event slot: on which activity it restarts, the message the
// host gets, and the delay in seconds (native byte order).
struct ConnEventSlot {
    uint8_t flg;
    uint8_t msg;
    uint16_t delay;
};

struct RingPair {
    RingBuffer ibuf;
    RingBuffer obuf;
};

// The socket side of a port.
struct PortSocket {
    uint32_t socket;
    uint16_t status;
    uint16_t state;
    int32_t fd_flags;
    uint8_t a_flags;
};

struct Port {
    uint8_t tp;
    uint8_t status;
    uint16_t error;
    uint16_t pno;
    uint16_t port_no;
    // Never reported to the host. On an accepted connection that waits in a
    // listening port's input ring: that listening port's number, until the
    // host takes the connection.
    uint16_t retry_cnt;
    ConnEventSlot TcpEvents[2];
    QueueLink queues[PORT_QUEUES];
    union {
        RingBuffer bufs[2];
        RingPair udp;
        RingPair tcp;
    } b;
    union {
        PortSocket sock;
    } d;
};

#pragma pack(pop)

extern Port PortTable[MAX_PORTS];
extern QueueLink PortQueues[PORT_QUEUES];
extern uint16_t RingPutErrors;

// Ports and queues.
Port *PortByNumber(uint16_t pno);
// The port that a command names, or null after the command's own line in
// the log: `missing` with the port number for its one %d. The command then
// answers kResultBadPort.
Port *CommandPort(uint16_t pno, const char *missing) __attribute__((format(printf, 2, 0)));
void QueueAppend(int q, uint16_t pno);
void QueuePrepend(int q, uint16_t pno);
void QueueRemove(int q, uint16_t pno);
int QueuePeek(int q);
int QueueTake(int q);
void PortReset(Port *z, uint8_t tp);
Port *PortTake(uint8_t tp);
void PortGiveBack(Port *z);
void PortWipe(Port *z);
void PortShut(Port *z);

// Buffer supply.
RingBlock *BlocksTake(int n);
RingBlock *BlockTake();
void BlocksGiveBack(RingBlock *first, int n);
void BlockGiveBack(RingBlock *b);

// Rings.
uint16_t RingAllocate(RingBuffer *r, int n);
void RingFree(RingBuffer *r);
uint16_t RingPut(RingBuffer *r, const void *src, int n);
int32_t RingLook(RingBuffer *r, void *dst, int n, uint16_t flg);
int RingGrow(RingBuffer *r, uint16_t n);
int RingShrink(RingBuffer *r, uint16_t n);
int RingReserve(RingBuffer *r, int n, int direction);
// The ring's memory as pieces, so that sockets read and write it in place:
// the first n held bytes from the consumer position, or room for n bytes
// from the producer position (which the caller must have made sure of).
// Answer the number of pieces.
int RingHeldPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs);
int RingRoomPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs);
// Counts n bytes written into the room as held, as RingPut would.
void RingProduce(RingBuffer *r, int n);
void RingRelease(RingBuffer *r, int direction);

// Lingering of a port's socket: SetLinger makes a later close graceful,
// SetNoLinger makes it reset the connection.
void SetLinger(uint32_t socket);
void SetNoLinger(uint32_t socket);
