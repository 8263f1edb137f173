// The hex-word form of a command block: text in which bytes are written as
// pairs of hexadecimal characters, converted to a raw block and back in
// place in the host's buffer.
#pragma once

#include <cstdint>

// Entry b: the two upper-case digits of b, high nibble's character in the
// low-order byte, so that storing the entry little-endian writes them in
// reading order.
extern uint16_t BinToHexT[256];
// Entry c1 + 256 * c2: the two characters c1 c2 read as a hexadecimal
// number, cut to 8 bits.
extern uint8_t HexToBinT[65536];

void BuildHexTables();

// Decodes the text at h into a raw block (all-hex layout when the first pair
// is 0, header layout otherwise), runs `dispatch` on it and encodes the answer
// back. Answers 0, or -1 with the text untouched when it is too short for
// its own layout (no layout pair, or fewer characters than its header
// claims). In the header layout the block is the header's bytes and the
// data length that follows them; nothing past it is read or written.
using DispatchFn = void (*)(int32_t CmdLen, unsigned char *c);
int32_t HexWordCall(char *h, DispatchFn dispatch);
