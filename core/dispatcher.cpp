// The dispatcher: the table of commands and the one path by which a
// command block reaches its handler and its result word goes back.
#include "core/library.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "core/address_cmds.h"
#include "core/file_cmds.h"
#include "core/listing_cmds.h"
#include "core/name_cmds.h"
#include "core/service_cmds.h"
#include "core/port_cmds.h"
#include "core/tls_cmds.h"

#include <array>
#include <cstring>

namespace {

// Adapts a handler that takes its own record to the table's signature.
template <typename T>
struct RecordOf;
template <typename R>
struct RecordOf<uint16_t (*)(R *)> {
    using type = R;
};
template <auto F>
uint16_t Thunk(void *data)
{
    return F(static_cast<typename RecordOf<decltype(F)>::type *>(data));
}

uint16_t CmdEventInitThunk(void *)
{
    return CmdEventInit();
}

struct CmdEntry {
    uint16_t code;
    CmdHandler fn;
    // Bytes of record the command reads or answers whatever its data: a
    // block too short for them is refused before the handler runs. Handlers
    // check their variable parts against the block themselves.
    uint16_t recordSize;
};

// Every command that has a handler; any other code gets the default answer.
constexpr CmdEntry kCommands[] = {
    {kCmdConfig, Thunk<CmdConfig>, 86},
    {kCmdReinit, CmdReinit, 0},
    {kCmdVersion, Thunk<CmdVersion>, 20},
    {kCmdGetVer, Thunk<CmdGetVer>, 9},
    // Ports
    {kCmdAllocPort, Thunk<CmdAllocPort>, 4},
    {kCmdFreePort, Thunk<CmdFreePort>, 2},
    {kCmdPortStatus, Thunk<CmdPortStatus>, 28},
    {kCmdReadAvail, Thunk<CmdReadAvail>, 2},
    {kCmdRead, Thunk<CmdRead>, 4},
    {kCmdWriteAvail, Thunk<CmdWriteAvail>, 2},
    {kCmdWrite, Thunk<CmdWrite>, 4},
    {kCmdGetBufAddr, Thunk<CmdGetBufAddr>, 10},
    // Connections
    {kCmdTcpRead, Thunk<CmdTcpReadText>, 6},
    {kCmdTcpReadx, Thunk<CmdTcpRead>, 6},
    {kCmdTcpClose, Thunk<CmdTcpClose>, 2},
    {kCmdTcpPostMulListen, Thunk<CmdTcpListen>, 8},
    {kCmdTcpGetListen, Thunk<CmdTcpGetListen>, 2},
    {kCmdUdpListen, Thunk<CmdUdpListen>, 12},
    {kCmdTcpOpen, Thunk<CmdTcpOpen>, 16},
    {kCmdTcpReport, Thunk<CmdTcpReport>, 4},
    // Addresses as text, either family
    {kCmdTcpListenAddress, Thunk<CmdTcpListenAddress>, 6},
    {kCmdUdpOpenAddress, Thunk<CmdUdpOpenAddress>, 10},
    {kCmdPortAddresses, Thunk<CmdPortAddresses>, 104},
    {kCmdPortList, Thunk<CmdPortList>, 8},
    // Host names
    {kCmdTcpOpenName, Thunk<CmdTcpOpenName>, 14},
    {kCmdResolve, Thunk<CmdResolve>, 6},
    // TLS
    {kCmdTlsContext, Thunk<CmdTlsContext>, 12},
    {kCmdTlsContextFree, Thunk<CmdTlsContextFree>, 2},
    {kCmdTlsStart, Thunk<CmdTlsStart>, 8},
    {kCmdTlsStatus, Thunk<CmdTlsStatus>, 92},
    // Event polling
    {kCmdEventGet, Thunk<CmdEventGet>, 12},
    {kCmdEventAdd, Thunk<CmdEventAdd>, 10},
    {kCmdEventDelete, Thunk<CmdEventDelete>, 8},
    {kCmdEventInit, CmdEventInitThunk, 0},
    {kCmdEventGetPoll, Thunk<CmdEventGetPoll>, 12},
    {kCmdTcpSetEvents, Thunk<CmdTcpSetEvents>, 10},
    // Message buffer and server states
    {kCmdMsgWrite, Thunk<CmdMsgWrite>, 2},
    {kCmdMsgRead, Thunk<CmdMsgRead>, 0},
    {kCmdUpdateState, Thunk<CmdUpdateState>, 86},
    {kCmdGetState, Thunk<CmdGetState>, 94},
    {kCmdCheckState, Thunk<CmdCheckState>, 94},
    {kCmdRemoveState, Thunk<CmdRemoveState>, 2},
    // String replacement and encryption
    {kCmdReplaceString, Thunk<CmdReplaceString>, 16},
    {kCmdDesSet, Thunk<CmdDesSet>, 26},
    {kCmdDesEncrypt, Thunk<CmdDesEncrypt>, 2},
    {kCmdDesDecrypt, Thunk<CmdDesDecrypt>, 2},
    // Directory listings and files
    {kCmdDirOpen, Thunk<CmdDirOpen>, 3},
    {kCmdDirNext, Thunk<CmdDirNext>, 2},
    {kCmdDirClose, Thunk<CmdDirClose>, 2},
    {kCmdFileOpen, Thunk<CmdFileOpen>, 3},
    {kCmdFileRead, Thunk<CmdFileRead>, 2},
    {kCmdFileReadA, Thunk<CmdFileReadA>, 2},
    {kCmdFileReadX, Thunk<CmdFileReadX>, 2},
    {kCmdFileClose, Thunk<CmdFileClose>, 2},
    {kCmdFileOpenWrite, Thunk<CmdFileOpenWrite>, 3},
    {kCmdFileWrite, Thunk<CmdFileWrite>, 4},
    {kCmdFileWriteA, Thunk<CmdFileWriteA>, 4},
    {kCmdFileWriteX, Thunk<CmdFileWriteX>, 4},
};

constexpr size_t kTableSize = 256;

constexpr std::array<CmdEntry, kTableSize> BuildTable()
{
    std::array<CmdEntry, kTableSize> t{};
    for (const CmdEntry &e : kCommands)
        t[e.code] = e;
    return t;
}

constexpr std::array<CmdEntry, kTableSize> CmdTable = BuildTable();

// The header of a block: the command word and the result word.
constexpr int32_t kHeaderLen = 4;

} // namespace

void DispatchCommand(int32_t CmdLen, unsigned char *c)
{
    // Too short to hold a command word: nothing in it is read or written.
    if (CmdLen < 2) {
        ReportError("Main: block of %d bytes holds no command", CmdLen);
        return;
    }
    CommandBlock *blk = reinterpret_cast<CommandBlock *>(c);
    const uint16_t code = blk->cmnd.get();
    const CmdEntry *cmd = code < kTableSize && CmdTable[code].fn ? &CmdTable[code] : nullptr;
    ThisCall.recordRoom = CmdLen > kHeaderLen ? static_cast<uint32_t>(CmdLen - kHeaderLen) : 0;
    LockLibrary();
    uint16_t result;
    if (!cmd) {
        ReportError("Main: invalid master function: cmd = %d", code);
        result = kResultRefused;
    } else if (CmdLen < kHeaderLen || !RecordFits(cmd->recordSize)) {
        // A command whose answer could not be told, or whose record the block
        // does not hold, is not run at all.
        ReportError("Main: block of %d bytes too short for command %d", CmdLen, code);
        result = kResultRefused;
    } else {
        result = cmd->fn(&blk->data);
    }
    UnlockLibrary();
    AnswerBlock(CmdLen, c, result);
}

void AnswerBlock(int32_t CmdLen, unsigned char *c, uint16_t result)
{
    CommandBlock *blk = reinterpret_cast<CommandBlock *>(c);
    if (CmdLen >= kHeaderLen)
        blk->result.set(result);
    if (CmdLen >= 2) {
        blk->cmnd.ch[0] = kDoneMarker[0];
        blk->cmnd.ch[1] = kDoneMarker[1];
    }
}
