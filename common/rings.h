// Rings: a port's data, held in a circle of fixed-size buffers taken from
// the process heap (through a small list of spares), that grows and shrinks
// by whole buffers. Nothing here locks: every caller holds the library's
// critical section.
#pragma once

#include "platform/sockets.h"

#include <cstdint>

// Ring geometry and limits.
constexpr int kRingBlockSize = 4084;
constexpr int kMaxRingBlocks = 28756;          // whole buffers within 112 MiB
constexpr int32_t kRingCapacity = 117440512;       // 112 MiB
constexpr int kDirectionIn = 0;
constexpr int kDirectionOut = 1;
extern const int MaxBufs[2];

#pragma pack(push, 1)

// One buffer: the data area, then the link, so that the end of a buffer's
// data is where its link is stored.
struct RingBlock {
    uint8_t buf[kRingBlockSize];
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

#pragma pack(pop)

// Puts that found no room in their ring.
extern uint16_t RingPutErrors;

// Buffer supply.
RingBlock *BlocksTake(int n);
RingBlock *BlockTake();
void BlocksGiveBack(RingBlock *first, int n);
void BlockGiveBack(RingBlock *b);
// Frees the spare buffers that given-back buffers are kept in for reuse
// (at unload, in the child of a fork).
void RingSparesRelease();

// Rings.
uint16_t RingAllocate(RingBuffer *r, int n);
void RingFree(RingBuffer *r);
uint16_t RingPut(RingBuffer *r, const void *src, int n);
// The first n held bytes (fewer when the ring holds fewer): copied out and
// left (Peek), copied out and gone (Take), or only gone (Consume). Each
// answers the bytes it covered.
int32_t RingPeek(RingBuffer *r, void *dst, int n);
int32_t RingTake(RingBuffer *r, void *dst, int n);
int32_t RingConsume(RingBuffer *r, int n);
int RingGrow(RingBuffer *r, uint16_t n);
int RingShrink(RingBuffer *r, uint16_t n);
int RingReserve(RingBuffer *r, int n, int direction);
// For a ring that holds nothing: makes sure that a later RingReserve(r, m,
// direction) for any m up to n succeeds without calling on the heap, by
// keeping the buffers it takes on the spare list. A caller may then hand the
// bytes to a socket first and queue only what the socket left, and that
// queuing cannot fail. Answers 0 when the ring may not hold n bytes or
// memory is short. Nothing between the two calls may take spare buffers.
int RingPrepareEmpty(RingBuffer *r, int n, int direction);
// The ring's memory as pieces, so that sockets read and write it in place:
// the first n held bytes from the consumer position, or room for n bytes
// from the producer position (which the caller must have made sure of).
// Answer the number of pieces.
int RingHeldPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs);
int RingRoomPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs);
// Counts n bytes written into the room as held, as RingPut would.
void RingProduce(RingBuffer *r, int n);
void RingRelease(RingBuffer *r, int direction);
