// The dispatcher: the table of commands and the one path by which a
// command block reaches its handler and its result word goes back.
#include "core/library.h"

#include "common/host_call.h"
#include "core/service_cmds.h"
#include "common/logs.h"
#include "core/listing_cmds.h"
#include "core/file_cmds.h"
#include "core/socket_engine.h"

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

uint16_t CmdTcpQInitThunk(void *)
{
    return CmdTcpQInit();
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
    {ucs_cmnd_config, Thunk<CmdConfig>, 86},
    {ucs_cmnd_reinit, CmdReinit, 0},
    {ucs_cmnd_version, Thunk<CmdVersion>, 20},
    {ucs_cmnd_get_ver, Thunk<CmdGetVer>, 9},
    // Ports
    {ucs_cmnd_alloc_zkcb, Thunk<CmdAllocZkcb>, 4},
    {ucs_cmnd_dealloc_zkcb, Thunk<CmdDeallocZkcb>, 2},
    {ucs_cmnd_zkcb_status, Thunk<CmdZkcbStatus>, 28},
    {ucs_cmnd_read_avail, Thunk<CmdReadAvail>, 2},
    {ucs_cmnd_read, Thunk<CmdRead>, 4},
    {ucs_cmnd_write_avail, Thunk<CmdWriteAvail>, 2},
    {ucs_cmnd_write, Thunk<CmdWrite>, 4},
    {ucs_cmnd_get_buf_addr, Thunk<CmdGetBufAddr>, 10},
    // Connections
    {ucs_cmnd_tcp_read, Thunk<CmdTcpReadText>, 6},
    {ucs_cmnd_tcp_readx, Thunk<CmdTcpRead>, 6},
    {ucs_cmnd_tcp_close, Thunk<CmdTcpClose>, 2},
    {ucs_cmnd_tcp_post_mul_listen, Thunk<CmdTcpPostMulListen>, 8},
    {ucs_cmnd_tcp_get_listen, Thunk<CmdTcpGetListen>, 2},
    {ucs_cmnd_udp_listen, Thunk<CmdUdpListen>, 12},
    {ucs_cmnd_tcp_open, Thunk<CmdTcpOpen>, 16},
    {ucs_cmnd_tcp_q_set, Thunk<CmdTcpQSet>, 4},
    // Event polling
    {ucs_cmnd_tcp_q_get, Thunk<CmdTcpQGet>, 12},
    {ucs_cmnd_tcp_q_add, Thunk<CmdTcpQAdd>, 10},
    {ucs_cmnd_tcp_q_del, Thunk<CmdTcpQDel>, 8},
    {ucs_cmnd_tcp_q_init, CmdTcpQInitThunk, 0},
    {ucs_cmnd_tcp_q_get_poll, Thunk<CmdTcpQGetPoll>, 12},
    {ucs_cmnd_tcp_set_events, Thunk<CmdTcpSetEvents>, 10},
    // Message buffer and server states
    {ucs_cmnd_msg_write, Thunk<CmdMsgWrite>, 2},
    {ucs_cmnd_msg_read, Thunk<CmdMsgRead>, 0},
    {ucs_cmnd_update_state, Thunk<CmdUpdateState>, 86},
    {ucs_cmnd_get_state, Thunk<CmdGetState>, 94},
    {ucs_cmnd_check_state, Thunk<CmdCheckState>, 94},
    {ucs_cmnd_remove_state, Thunk<CmdRemoveState>, 2},
    // String replacement and encryption
    {ucs_cmnd_repl_str, Thunk<CmdReplStr>, 16},
    {ucs_cmnd_des_set, Thunk<CmdDesSet>, 26},
    {ucs_cmnd_des_encrypt, Thunk<CmdDesEncrypt>, 2},
    {ucs_cmnd_des_decrypt, Thunk<CmdDesDecrypt>, 2},
    // Directory listings and files
    {ucs_cmnd_zeip_dir, Thunk<CmdZeipDir>, 3},
    {ucs_cmnd_zeip_dirnext, Thunk<CmdZeipDirNext>, 2},
    {ucs_cmnd_zeip_dirclose, Thunk<CmdZeipDirClose>, 2},
    {ucs_cmnd_zeip_open, Thunk<CmdZeipOpen>, 3},
    {ucs_cmnd_zeip_read, Thunk<CmdZeipRead>, 2},
    {ucs_cmnd_zeip_reada, Thunk<CmdZeipReada>, 2},
    {ucs_cmnd_zeip_readx, Thunk<CmdZeipReadx>, 2},
    {ucs_cmnd_zeip_close, Thunk<CmdZeipClose>, 2},
    {ucs_cmnd_zeip_wopen, Thunk<CmdZeipWOpen>, 3},
    {ucs_cmnd_zeip_write, Thunk<CmdZeipWrite>, 4},
    {ucs_cmnd_zeip_writea, Thunk<CmdZeipWritea>, 4},
    {ucs_cmnd_zeip_writex, Thunk<CmdZeipWritex>, 4},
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

void Main(int32_t CmdLen, unsigned char *c)
{
    // Too short to hold a command word: nothing in it is read or written.
    if (CmdLen < 2) {
        W32Err("Main: block of %d bytes holds no command", CmdLen);
        return;
    }
    ZK_COMMAND_STRUCT *blk = reinterpret_cast<ZK_COMMAND_STRUCT *>(c);
    const uint16_t code = blk->cmnd.get();
    const CmdEntry *cmd = code < kTableSize && CmdTable[code].fn ? &CmdTable[code] : nullptr;
    ThisCall.recordRoom = CmdLen > kHeaderLen ? static_cast<uint32_t>(CmdLen - kHeaderLen) : 0;
    EnterCS();
    uint16_t result;
    if (!cmd) {
        W32Err("Main: invalid master function: cmd = %d", code);
        result = 0xFFFF;
    } else if (CmdLen < kHeaderLen || !RecordFits(cmd->recordSize)) {
        // A command whose answer could not be told, or whose record the block
        // does not hold, is not run at all.
        W32Err("Main: block of %d bytes too short for command %d", CmdLen, code);
        result = 0xFFFF;
    } else {
        result = cmd->fn(&blk->data);
    }
    LeaveCS();
    if (CmdLen >= kHeaderLen)
        blk->result.set(result);
    blk->cmnd.ch[0] = kDoneMarker[0];
    blk->cmnd.ch[1] = kDoneMarker[1];
}
