// DES encryption of text under one library-wide level and key, and the
// quoted form that keeps the bytes 0x00 and 0xFF out of ciphertext handed to
// a host. Each function works in place on a text in the command block and
// returns the text's new length, or -1.
#pragma once

#include <cstdint>

// The quoting work area: the most bytes a text may be quoted from, or
// dequoted to.
constexpr int kDesTextWork = 16384;

// Levels: 0 off, 1 single DES, 2 two-key triple DES, 3 three-key triple DES
// (encrypt, decrypt, encrypt), from the first 8, 16 or 24 bytes of `key`.
// Any other level is refused with -1 and changes nothing.
int DesTextSetKey(int level, const uint8_t *key);
// Encrypts len bytes raised to a multiple of 8 (the fill is whatever follows
// the text) and returns that length; -1 without encrypting when it would
// exceed the work area.
int DesTextEncrypt(int len, uint8_t *buf);
// Decrypts len bytes; -1 when len is not a multiple of 8.
int DesTextDecrypt(int len, uint8_t *buf);
// Escapes 0xFA, 0x00 and 0xFF as 0xFA 0x01, 0xFA 0x02 and 0xFA 0x03.
int DesTextQuote(int len, uint8_t *buf);
// The length DesTextQuote would give len bytes.
int DesTextQuotedLength(int len, const uint8_t *buf);
// Undoes DesTextQuote; -1 for more than 32768 quoted bytes or more than the work
// area decoded.
int DesTextDequote(int len, uint8_t *buf);
