// The log file and the error file. Every entry is one open-append-close, so
// both files may be read, moved or deleted at any time.
#pragma once

#include <cstdarg>

#define ZK_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Diagnostics of the command handlers, to "\zeip.log".
void ZeipLog(const char *fmt, ...) ZK_PRINTF(1, 2);
// Failures of the library itself, to "\ZenkelIP.err".
void W32Err(const char *fmt, ...) ZK_PRINTF(1, 2);
// The trace sink: formats and emits nothing.
void ZeipPrintf(const char *fmt, ...) ZK_PRINTF(1, 2);

// The two-line error-file entry: local time, date and the module's tag,
// then nine blanks and the message, formatted into a 240-byte buffer.
void ErrFileEntry(const char *winPath, const char *tag, const char *fmt, va_list ap);

constexpr const char *LogFileName = "\\zeip.log";
