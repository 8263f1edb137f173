// The message buffer and the server state table: how the database processes
// using one loaded library pass bytes and publish that they are alive,
// without a network connection between them.
#include "core/service_cmds.h"

#include "common/host_call.h"
#include "common/logs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Message buffer: the bytes held, oldest first, always at the front. Writes
// are not separated; a reader gets the bytes of several writes at once.
constexpr int kMsgBufSize = 8192;
constexpr int kMsgMax = 1950; // the most one write takes or one read hands out
uint8_t MsgBuf[kMsgBufSize];
int MsgBufLen;

constexpr int kStates = 40;
constexpr int kDescLen = 80;

struct ServerState {
    int16_t flg;      // 1 = in use
    int16_t Time;     // SecTimer at the last update; 0 once reported as expired
    uint16_t Timeout; // seconds of silence allowed; 0 = the checker's default
    uint8_t PortNo[2]; // as the process sent it
    uint8_t Desc[kDescLen];
};

ServerState ServerStates[kStates];
// The slot at which the next expiry check starts.
int LastCheck;

// The text up to its first zero byte, at most 80 bytes, zero-filled to 80.
void CopyDesc(uint8_t *to, const uint8_t *from)
{
    const void *end = memchr(from, 0, kDescLen);
    const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - from) : kDescLen;
    memcpy(to, from, n);
    memset(to + n, 0, kDescLen - n);
}

// The answer fields shared by get and check, which have the same layout.
template <typename R>
void AnswerState(R *c, const ServerState &s, uint16_t timeout)
{
    c->CurTime.set(SecTimer);
    c->Time.set(static_cast<uint16_t>(s.Time));
    c->Timeout.set(timeout);
    memcpy(c->PortNo, s.PortNo, sizeof c->PortNo);
    CopyDesc(c->Desc, s.Desc);
}

} // namespace

uint16_t CmdMsgWrite(MsgWriteRecord *c)
{
    const int n = c->len.get();
    if (!RecordFits(offsetof(MsgWriteRecord, buf) + static_cast<uint32_t>(n))) {
        ReportError("CmdMsgWrite: message of %d bytes reaches past the block", n);
        return kResultRefused;
    }
    if (n > kMsgMax) {
        ZeipLog("CmdMsgWrite: message of %d bytes dropped", n);
        return 0;
    }
    const int over = MsgBufLen + n - kMsgBufSize;
    if (over > 0) {
        memmove(MsgBuf, MsgBuf + over, static_cast<size_t>(MsgBufLen - over));
        MsgBufLen -= over;
    }
    memcpy(MsgBuf + MsgBufLen, VariablePart(c, offsetof(MsgWriteRecord, buf), n).data(), static_cast<size_t>(n));
    MsgBufLen += n;
    return 0;
}

uint16_t CmdMsgRead(MsgReadRecord *c)
{
    if (MsgBufLen == 0)
        return 0;
    const std::span<uint8_t> buf = VariablePart(c, offsetof(MsgReadRecord, buf), kMsgMax);
    const int n = std::min(MsgBufLen, static_cast<int>(buf.size()));
    if (n == 0)
        return 0;
    memcpy(buf.data(), MsgBuf, static_cast<size_t>(n));
    MsgBufLen -= n;
    memmove(MsgBuf, MsgBuf + n, static_cast<size_t>(MsgBufLen));
    return static_cast<uint16_t>(n);
}

uint16_t CmdUpdateState(UpdateStateRecord *c)
{
    const unsigned pn = c->ProcessNumber.get();
    if (pn >= kStates)
        return kResultRefused;
    UpdateSecTimer();
    ServerState &s = ServerStates[pn];
    s.flg = 1;
    s.Time = static_cast<int16_t>(SecTimer);
    s.Timeout = c->Timeout.get();
    memcpy(s.PortNo, c->PortNo, sizeof s.PortNo);
    CopyDesc(s.Desc, c->Desc);
    return 0;
}

uint16_t CmdRemoveState(RemoveStateRecord *c)
{
    const unsigned pn = c->ProcessNumber.get();
    if (pn >= kStates)
        return kResultRefused;
    ServerStates[pn] = ServerState{};
    return 0;
}

uint16_t CmdGetState(GetStateRecord *c)
{
    const unsigned pn = c->ProcessNumber.get();
    if (pn >= kStates || ServerStates[pn].flg == 0)
        return kResultRefused;
    UpdateSecTimer();
    const ServerState &s = ServerStates[pn];
    AnswerState(c, s, s.Timeout);
    return 0;
}

uint16_t CmdCheckState(CheckStateRecord *c)
{
    const uint16_t def = c->DefTimeout.get();
    UpdateSecTimer();
    for (int k = 0; k < kStates; k++) {
        const int i = (LastCheck + k) % kStates;
        ServerState &s = ServerStates[i];
        if (s.flg == 0)
            continue;
        // Ages are 16-bit differences read as signed: a negative age is a
        // slot whose clock value is more than half the counter away.
        const int age = static_cast<int16_t>(static_cast<uint16_t>(SecTimer - static_cast<uint16_t>(s.Time)));
        const int limit = s.Timeout ? s.Timeout : def;
        if (age >= 0 && age <= limit)
            continue;
        AnswerState(c, s, s.Timeout);
        // Stays in use: it is reported again, aged from 0, until its process
        // updates or removes it.
        s.Time = 0;
        LastCheck = (i + 1) % kStates;
        return static_cast<uint16_t>(i);
    }
    LastCheck = 0;
    return kResultRefused;
}
