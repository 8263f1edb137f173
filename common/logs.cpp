/*
 * Formats log and error-file entries and passes each to pf::WriteDiagnostic with its file name and
 * level. ZeipLog formats into a fixed buffer, then LogLineWrite puts month, day, year and time in
 * front. ErrorFileWrite and ReportError hand their va_list to ErrorFileEntry, which builds the
 * tagged two-line entry. vsnprintf and snprintf cut text that is too long instead of overrunning.
 */
#include "common/logs.h"

#include "platform/clock.h"
#include "platform/diagnostics.h"

#include <cstdio>

namespace {

constexpr int kLogBuf = 2000;
constexpr int kErrBuf = 240;

} // namespace

void ZeipLog(const char *fmt, ...)
{
    char msg[kLogBuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    LogLineWrite(msg, pf::DiagLevel::Warning);
}

void LogLineWrite(const char *msg, pf::DiagLevel level)
{
    pf::LocalTime t;
    pf::ReadLocalTime(&t);
    // The 64 bytes past kLogBuf leave room for the timestamp and newline around a full message.
    char line[kLogBuf + 64];
    snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d  %s\n", t.month, t.day, t.year, t.hour,
             t.minute, t.second, msg);
    pf::WriteDiagnostic(LogFileName, line, level);
}

void ErrorFileEntry(const char *tag, const char *fmt, va_list ap)
{
    char msg[kErrBuf];
    vsnprintf(msg, sizeof msg, fmt, ap);
    pf::LocalTime t;
    pf::ReadLocalTime(&t);
    char entry[kErrBuf + 96];
    snprintf(entry, sizeof entry, "%02d:%02d:%02d %02d/%02d/%02d %s\n         %s\n", t.hour, t.minute,
             t.second, t.month, t.day, t.year, tag, msg);
    pf::WriteDiagnostic(ErrorFileName, entry, pf::DiagLevel::Error);
}

void ErrorFileWrite(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ErrorFileEntry(tag, fmt, ap);
    va_end(ap);
}

void ReportError(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ErrorFileEntry(kLibraryTag, fmt, ap);
    va_end(ap);
}
