// The host's call as the command handlers see it: how far the host's block
// reaches and the most bytes one file read may carry. Each host thread has
// its own, set by the entry point it called, so two threads calling through
// different entry points never see each other's limits.
#pragma once

#include <cstdint>
#include <span>

struct HostCall {
    // Bytes of record the block holds, counted from the start of the data
    // area: the block's length less the command and result words. Entry
    // points that are given the block's length pass it on; MentorEP's host
    // passes none and is taken to hand over the nominal block.
    uint32_t recordRoom;
    // The most bytes one file read may take: 1950 through MentorEP, 16000
    // through the other entry points.
    uint32_t readLimit;
};

extern thread_local HostCall ThisCall;

// Read limits of the entry points, and the size of the nominal block that a
// host passing no length (MentorEP) is taken to hand over.
constexpr uint32_t kMentorReadLimit = 1950;
constexpr uint32_t kReadLimit = 16000;
constexpr int32_t kNominalBlock = 4 + 1954;

// Whether a record of n bytes lies wholly inside the host's block.
inline bool RecordFits(uint64_t n)
{
    return n <= ThisCall.recordRoom;
}

// The bytes of a variable part starting at `offset` in the record that the
// block can hold (0 when the offset itself lies outside).
inline uint32_t RoomFrom(uint32_t offset)
{
    return ThisCall.recordRoom > offset ? ThisCall.recordRoom - offset : 0;
}

// The most bytes a read may answer into a variable part starting at
// `offset`: no more than `most`, nor than the block holds.
inline uint32_t AnswerRoom(uint32_t offset, uint32_t most)
{
    const uint32_t room = RoomFrom(offset);
    return room < most ? room : most;
}

// The variable part of a record: the bytes from `offset` on that the host's
// block holds, and no more than `most`. A record's trailing array is
// declared with a nominal size that says nothing about the block a host
// hands over (a hex-word or length-giving host may send far more, or less),
// so handlers reach that data through this view only, never by indexing
// the array. An offset outside the block gives an empty view at the record.
template <typename Record>
std::span<uint8_t> VariablePart(Record *record, uint32_t offset, uint32_t most = UINT32_MAX)
{
    uint8_t *start = reinterpret_cast<uint8_t *>(record);
    const uint32_t room = AnswerRoom(offset, most);
    return room ? std::span<uint8_t>(start + offset, room) : std::span<uint8_t>(start, 0);
}
