// The log file and the error file. Every entry is one open-append-close, so
// both files may be read, moved or deleted at any time. Where they lie, and
// the other sinks that ZEIP_LOG chooses: platform/diagnostics.h.
#pragma once

#include "platform/diagnostics.h"

#include <cstdarg>

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

// Diagnostics of the command handlers, to "\zeip.log".
void ZeipLog(const char *fmt, ...) PRINTF_LIKE(1, 2);
// One line of "\zeip.log" with the date and time every line starts with;
// `level` chooses the syslog level where ZEIP_LOG sends it there.
void LogLineWrite(const char *msg, pf::DiagLevel level);
// The error file: failures of the library and of the bridge, each entry
// tagged with the module that wrote it.
constexpr const char *ErrorFileName = "\\ZenkelIP.err";
constexpr const char *kLibraryTag = "ZEIP.DLL zeip";
// The port table and its rings keep the tag of the module they came from.
constexpr const char *kPortTableTag = "ZEIP.DLL ZK_UTIL";
void ErrorFileWrite(const char *tag, const char *fmt, ...) PRINTF_LIKE(2, 3);
// Failures of the library itself: ErrorFileWrite with kLibraryTag.
void ReportError(const char *fmt, ...) PRINTF_LIKE(1, 2);

// The two-line error-file entry: local time, date and the module's tag,
// then nine blanks and the message, formatted into a 240-byte buffer.
void ErrorFileEntry(const char *tag, const char *fmt, va_list ap);

constexpr const char *LogFileName = "\\zeip.log";
