#include "common/logs.h"

#include "common/port_table.h"

#include "platform/text_files.h"
#include "platform/clock.h"

#include <cstdio>

namespace {

constexpr int kLogBuf = 2000;
constexpr int kErrBuf = 240;

} // namespace

void ZeipPrintf(const char *fmt, ...)
{
    char buf[kLogBuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
}

void ZeipLog(const char *fmt, ...)
{
    char msg[kLogBuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    pf::LocalTime t;
    pf::GetLocalTime(&t);
    char line[kLogBuf + 64];
    snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d  %s\n", t.month, t.day, t.year, t.hour,
             t.minute, t.second, msg);
    if (!pf::AppendText(LogFileName, line))
        ZeipPrintf("Error opening log file %s\n", LogFileName);
}

void ErrFileEntry(const char *winPath, const char *tag, const char *fmt, va_list ap)
{
    char msg[kErrBuf];
    vsnprintf(msg, sizeof msg, fmt, ap);
    pf::LocalTime t;
    pf::GetLocalTime(&t);
    char entry[kErrBuf + 96];
    snprintf(entry, sizeof entry, "%02d:%02d:%02d %02d/%02d/%02d %s\n         %s\n", t.hour, t.minute,
             t.second, t.month, t.day, t.year, tag, msg);
    pf::AppendText(winPath, entry);
}

void W32Err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ErrFileEntry("\\ZenkelIP.err", "ZEIP.DLL zeip", fmt, ap);
    va_end(ap);
}

namespace zk_util {

void W32Err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ErrFileEntry("c:\\ZenkelIP.err", "ZEIP.DLL ZK_UTIL", fmt, ap);
    va_end(ap);
}

} // namespace zk_util
