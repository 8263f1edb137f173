// Port control blocks, their queues, and the ring buffers that carry each
// port's data. Nothing here locks: every caller holds the library's critical
// section.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

constexpr int MAX_ZKCB = 4096;
constexpr int ZKCB_QUEUES = 8;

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
struct _Q_STRUCT {
    int16_t linkf;
    int16_t linkb;
    int16_t cnt;
};

// One buffer: the data area, then the link, so that the end of a buffer's
// data is where its link is stored.
struct _BUF {
    uint8_t buf[BUF_SIZE];
    _BUF *link;
};

// A ring of buffers closed into a circle. A position's "link" is the address
// of the link of the buffer holding it, which is also the end of that
// buffer's data area.
struct _RING_BUF {
    uint8_t *buf_producer_cur;
    uint8_t *buf_producer_link;
    uint8_t *buf_consumer_cur;
    uint8_t *buf_consumer_link;
    int32_t buf_alloc_size;
    int32_t buf_cnt;
};

// One connection-event slot: on which activity it restarts, the message the
// host gets, and the delay in seconds (native byte order).
struct _TCP_EVENT {
    uint8_t flg;
    uint8_t msg;
    uint16_t delay;
};

struct _RING_PAIR {
    _RING_BUF ibuf;
    _RING_BUF obuf;
};

struct _IP_RINGS {
    _RING_BUF buf;
    _RING_BUF bits;
};

// The socket side of a port.
struct _IP_DLL_STRUCT {
    uint32_t socket;
    uint16_t status;
    uint16_t state;
    int32_t fd_flags;
    uint8_t a_flags;
};

struct _ZKCB {
    uint8_t tp;
    uint8_t status;
    uint16_t error;
    uint16_t zkcb_no;
    uint16_t port_no;
    // Never reported to the host. On an accepted connection that waits in a
    // listening port's input ring: that listening port's number, until the
    // host takes the connection.
    uint16_t retry_cnt;
    _TCP_EVENT TcpEvents[2];
    _Q_STRUCT queues[ZKCB_QUEUES];
    union {
        _RING_BUF bufs[2];
        _RING_PAIR udp;
        _RING_PAIR tcp;
        _IP_RINGS ip;
    } b;
    union {
        _IP_DLL_STRUCT ip_dll;
    } d;
};

#pragma pack(pop)

extern _ZKCB ZkcbArray[MAX_ZKCB];
extern _Q_STRUCT zkcb_queues[ZKCB_QUEUES];
extern uint16_t put_ring_buf_errors;

// Ports and queues.
_ZKCB *pno_to_zkcb(uint16_t pno);
void zkcb_insertq_tail(int q, uint16_t pno);
void zkcb_insertq_head(int q, uint16_t pno);
void zkcb_removeq(int q, uint16_t pno);
int zkcb_peekq(int q);
int zkcb_getq(int q);
void init_zkcb(_ZKCB *z, uint8_t tp);
_ZKCB *get_avail_zkcb(uint8_t tp);
void put_avail_zkcb(_ZKCB *z);
void InitZkcb(_ZKCB *z);
void KillZkcb(_ZKCB *z);

// Buffer supply.
_BUF *get_avail_bufs(int n);
_BUF *get_avail_buf();
void put_avail_bufs(_BUF *first, int n);
void put_avail_buf(_BUF *b);

// Rings.
uint16_t allocate_ring_buf(_RING_BUF *r, int n);
void deallocate_ring_buf(_RING_BUF *r);
uint16_t put_ring_buf(_RING_BUF *r, const void *src, int n);
int32_t look_ring_buf(_RING_BUF *r, void *dst, int n, uint16_t flg);
int increase_ring_buf_size(_RING_BUF *r, uint16_t n);
int decrease_ring_buf_size(_RING_BUF *r, uint16_t n);
int AllocRingBufSpace(_RING_BUF *r, int n, int direction);
// The ring's memory as pieces, so that sockets read and write it in place:
// the first n held bytes from the consumer position, or room for n bytes
// from the producer position (which the caller must have made sure of).
// Answer the number of pieces.
int look_ring_segs(_RING_BUF *r, int n, pf::IoSeg *segs, int maxSegs);
int room_ring_segs(_RING_BUF *r, int n, pf::IoSeg *segs, int maxSegs);
// Counts n bytes written into the room as held, as put_ring_buf would.
void produce_ring_buf(_RING_BUF *r, int n);
void DeallocRingBufSpace(_RING_BUF *r, int direction);

// Lingering of a port's socket: SetLinger makes a later close graceful,
// SetNoLinger makes it reset the connection.
void SetLinger(uint32_t socket);
void SetNoLinger(uint32_t socket);

namespace zk_util {
// The error file's entry of this module.
void W32Err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace zk_util
