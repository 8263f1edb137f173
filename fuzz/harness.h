// Drives the library's entry points with arbitrary command blocks, the way
// a careless or hostile host would, while keeping every effect inside a
// sandbox: files under a temporary ZEIP_ROOT, sockets on 127.0.0.1 and ::1
// only, names looked up only as "localhost" and loopback addresses (never
// by the system's resolver), TLS files only the harness's own (made at
// start), and no call left waiting: one that has not returned after
// ZEIP_FUZZ_WAIT_MS milliseconds (20 unless set) has the library's clock
// moved on past its longest wait. The fuzz target and the corpus replay test share it.
// ZEIP_FUZZ_SUMMARY=1 prints at exit which commands the blocks reached.
//
// An input is a sequence of blocks, run one after another so that state
// carries from command to command. Each block is a 6-byte header followed
// by the block's bytes:
//
//   byte 0, bits 0-2   entry point: 0 MentorEP, 1 UVNTEP, 2 UDNTEP, 3 QmEP,
//                      4 hex-word text through PxEntryTbl slot 1 (all-hex),
//                      5 the same in the header layout, 6 the same with
//                      damaged framing, 7 UVNTEP
//   byte 0, bits 3-7   variant (which damage, for entry 6)
//   byte 1             HdrLen for the header layout; where to cut a
//                      damaged text
//   bytes 2-3          block length, big-endian (MentorEP blocks are
//                      always a full command block)
//   bytes 4-5          how many of the block's bytes follow, big-endian
//   then               those bytes, as far as the input and the block
//                      hold them; the rest of the block is zero
//
// Every block is a heap allocation of exactly its length, so that the
// address sanitizer sees a command that reads or writes past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace zfuzz {

struct Stats {
    int blocks = 0;     // blocks handed to an entry point
    int unanswered = 0; // raw blocks of 4 bytes or more left without the done marker
    std::set<uint16_t> codes; // command codes handed to an entry point
    std::set<int> entries;    // entry point selectors used (0 to 7)
};

// Attaches the library once, under a fresh temporary ZEIP_ROOT that is also
// the current directory, with ZEIP_CONFINE=1, and makes the TLS files.
void Setup();
// Detaches the library and removes the temporary root and the TLS files.
void Teardown();
// Runs one input, then puts the library back to a freshly loaded state
// (ports, files, listings and timed events cleared, the root emptied).
Stats RunInput(const uint8_t *data, size_t size);

// The port a sandboxed socket may use in place of `port` (host byte order):
// 0 stays 0, anything else lands in a small range of high ports of this
// process's own, so listeners and connects of one input meet each other.
uint16_t SandboxPort(uint16_t port);

} // namespace zfuzz
