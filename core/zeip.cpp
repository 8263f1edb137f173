// The dispatcher and the commands it answers itself.
#include "zeip.h"

#include "../common/zk_callf.h"
#include "../common/zk_log.h"
#include "../common/zk_util.h"
#include "dir_cmds.h"
#include "file_cmds.h"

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

uint16_t CmdReinit(void *)
{
    TermAll();
    InitAll();
    return 1;
}

uint16_t CmdVersion(_UCS_VERSION *c)
{
    static const uint8_t ver[20] = {'0', '0', '2', '0', '0', '0', '0', '0', '0', '1',
                                    '6', '6', 0xFE, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFE};
    memcpy(c->str, ver, sizeof ver);
    return 0;
}

uint16_t CmdGetVer(_UCS_GET_VER *c)
{
    static const char ver[] = "2.0.0.36";
    memcpy(c->ver, ver, sizeof ver);
    return 1;
}

uint16_t CmdTcpQInitThunk(void *)
{
    return CmdTcpQInit();
}

struct CmdEntry {
    uint16_t code;
    CmdHandler fn;
};

// Every command that has a handler; any other code gets the default answer.
constexpr CmdEntry kCommands[] = {
    {ucs_cmnd_config, Thunk<CmdConfig>},
    {ucs_cmnd_reinit, CmdReinit},
    {ucs_cmnd_version, Thunk<CmdVersion>},
    {ucs_cmnd_get_ver, Thunk<CmdGetVer>},
    // Event polling
    {ucs_cmnd_tcp_q_get, Thunk<CmdTcpQGet>},
    {ucs_cmnd_tcp_q_add, Thunk<CmdTcpQAdd>},
    {ucs_cmnd_tcp_q_del, Thunk<CmdTcpQDel>},
    {ucs_cmnd_tcp_q_init, CmdTcpQInitThunk},
    {ucs_cmnd_tcp_q_get_poll, Thunk<CmdTcpQGetPoll>},
    {ucs_cmnd_tcp_set_events, Thunk<CmdTcpSetEvents>},
    // Directory listings and files
    {ucs_cmnd_zeip_dir, Thunk<CmdZeipDir>},
    {ucs_cmnd_zeip_dirnext, Thunk<CmdZeipDirNext>},
    {ucs_cmnd_zeip_dirclose, Thunk<CmdZeipDirClose>},
    {ucs_cmnd_zeip_open, Thunk<CmdZeipOpen>},
    {ucs_cmnd_zeip_read, Thunk<CmdZeipRead>},
    {ucs_cmnd_zeip_reada, Thunk<CmdZeipReada>},
    {ucs_cmnd_zeip_readx, Thunk<CmdZeipReadx>},
    {ucs_cmnd_zeip_close, Thunk<CmdZeipClose>},
    {ucs_cmnd_zeip_wopen, Thunk<CmdZeipWOpen>},
    {ucs_cmnd_zeip_write, Thunk<CmdZeipWrite>},
    {ucs_cmnd_zeip_writea, Thunk<CmdZeipWritea>},
    {ucs_cmnd_zeip_writex, Thunk<CmdZeipWritex>},
};

constexpr size_t kTableSize = 256;

constexpr std::array<CmdHandler, kTableSize> BuildTable()
{
    std::array<CmdHandler, kTableSize> t{};
    for (const CmdEntry &e : kCommands)
        t[e.code] = e.fn;
    return t;
}

constexpr std::array<CmdHandler, kTableSize> CmdTable = BuildTable();

} // namespace

uint16_t CmdConfig(_UCS_CONFIG *c)
{
    c->p_no_start.set(0);
    c->no_ports.set(MAX_ZKCB);
    c->avail_zkcb.set(static_cast<uint32_t>(zkcb_queues[AVAIL_Q].cnt));
    c->avail_buf.set(8388607);
    return 0;
}

void Main(int32_t, unsigned char *c)
{
    ZK_COMMAND_STRUCT *blk = reinterpret_cast<ZK_COMMAND_STRUCT *>(c);
    const uint16_t code = blk->cmnd.get();
    const CmdHandler fn = code < kTableSize ? CmdTable[code] : nullptr;
    EnterCS();
    uint16_t result;
    if (fn) {
        result = fn(&blk->data);
    } else {
        W32Err("Main: invalid master function: cmd = %d", code);
        result = 0xFFFF;
    }
    LeaveCS();
    blk->result.set(result);
    blk->cmnd.ch[0] = kDoneMarker[0];
    blk->cmnd.ch[1] = kDoneMarker[1];
}
