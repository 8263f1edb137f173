// The dispatcher and the commands it answers itself.
#include "zeip.h"

#include "../common/rpcdes.h"
#include "../common/zk_callf.h"
#include "../common/zk_log.h"
#include "../common/zk_util.h"
#include "dir_cmds.h"
#include "file_cmds.h"
#include "zk_sock.h"

#include <array>
#include <cstring>

namespace {

// Adapts a handler that takes its own record to the table's signature.
template <typename T>
struct RecordOf;
// Matches only a plain function pointer that takes one record pointer and returns uint16_t; a
// handler of any other shape has no `type` here, so its Thunk fails to compile.
template <typename R>
struct RecordOf<uint16_t (*)(R *)> {
    using type = R;
};
// Each Thunk<F> is its own function with the table's CmdHandler shape; it casts the block's data
// area to F's record type. That cast is all that ties a code to a record layout, so an entry
// pairing a code with the wrong handler still compiles.
template <auto F>
uint16_t Thunk(void *data)
{
    return F(static_cast<typename RecordOf<decltype(F)>::type *>(data));
}

uint16_t CmdReinit(void *)
{
    // TermAll zeroes every port and all of zkcb_queues before InitAll numbers the ports and puts
    // each back on the free queue; in the other order the queues would end empty.
    TermAll();
    InitAll();
    return 1;
}

uint16_t CmdVersion(_UCS_VERSION *c)
{
    static const uint8_t ver[20] = {'0', '0', '2', '0', '0', '0', '0', '0', '0', '1',
                                    '6', '6', 0xFE, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFE};
    // Exactly 20 bytes are copied, so the record's str must hold at least that many.
    memcpy(c->str, ver, sizeof ver);
    return 0;
}

uint16_t CmdGetVer(_UCS_GET_VER *c)
{
    static const char ver[] = "2.0.0.36";
    // sizeof counts the closing zero, so 9 bytes go across and the string ends inside the record.
    memcpy(c->ver, ver, sizeof ver);
    return 1;
}

// The encryption commands: the text is encrypted and then quoted, or
// dequoted and then decrypted, in place. A failed first step hands the
// second a length it refuses.
uint16_t CmdDesSet(_UCS_DES_SET *c)
{
    // Any negative answer from EncSet becomes 0xFFFF, the same word Main gives an unknown code;
    // anything else becomes 0.
    return EncSet(c->len.get(), c->key) < 0 ? 0xFFFF : 0;
}

uint16_t CmdDesEncrypt(_UCS_DES_ENCRYPT *c)
{
    const int m = EncEnc(c->len.get(), c->str);
    return static_cast<uint16_t>(EncQuote(static_cast<uint16_t>(m), c->str));
}

uint16_t CmdDesDecrypt(_UCS_DES_DECRYPT *c)
{
    const int n = EncDequote(c->len.get(), c->str);
    return static_cast<uint16_t>(EncDec(static_cast<uint16_t>(n), c->str));
}

// Command 54 hands input to hosts that cannot take the byte 0xFF.
uint16_t CmdTcpReadText(_UCS_TCP_READ *c)
{
    const uint16_t n = CmdTcpRead(c);
    // Answers of 60000 or more pass through with nothing replaced. For n = 3 and bytes 41 FF 42,
    // the buffer becomes 41 5F 42.
    if (n < 60000) {
        uint8_t *buf = c->buf;
        for (uint16_t i = 0; i < n; i++)
            if (buf[i] == 0xFF)
                buf[i] = 0x5F;
    }
    return n;
}

// CmdTcpQInit takes no record, so it cannot go through Thunk.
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
    // Ports
    {ucs_cmnd_alloc_zkcb, Thunk<CmdAllocZkcb>},
    {ucs_cmnd_dealloc_zkcb, Thunk<CmdDeallocZkcb>},
    {ucs_cmnd_zkcb_status, Thunk<CmdZkcbStatus>},
    {ucs_cmnd_read_avail, Thunk<CmdReadAvail>},
    {ucs_cmnd_read, Thunk<CmdRead>},
    {ucs_cmnd_write_avail, Thunk<CmdWriteAvail>},
    {ucs_cmnd_write, Thunk<CmdWrite>},
    {ucs_cmnd_get_buf_addr, Thunk<CmdGetBufAddr>},
    // Connections
    {ucs_cmnd_tcp_read, Thunk<CmdTcpReadText>},
    {ucs_cmnd_tcp_readx, Thunk<CmdTcpRead>},
    {ucs_cmnd_tcp_close, Thunk<CmdTcpClose>},
    {ucs_cmnd_tcp_post_mul_listen, Thunk<CmdTcpPostMulListen>},
    {ucs_cmnd_tcp_get_listen, Thunk<CmdTcpGetListen>},
    {ucs_cmnd_udp_listen, Thunk<CmdUdpListen>},
    {ucs_cmnd_tcp_open, Thunk<CmdTcpOpen>},
    {ucs_cmnd_tcp_q_set, Thunk<CmdTcpQSet>},
    // Event polling
    {ucs_cmnd_tcp_q_get, Thunk<CmdTcpQGet>},
    {ucs_cmnd_tcp_q_add, Thunk<CmdTcpQAdd>},
    {ucs_cmnd_tcp_q_del, Thunk<CmdTcpQDel>},
    {ucs_cmnd_tcp_q_init, CmdTcpQInitThunk},
    {ucs_cmnd_tcp_q_get_poll, Thunk<CmdTcpQGetPoll>},
    {ucs_cmnd_tcp_set_events, Thunk<CmdTcpSetEvents>},
    // Message buffer and server states
    {ucs_cmnd_msg_write, Thunk<CmdMsgWrite>},
    {ucs_cmnd_msg_read, Thunk<CmdMsgRead>},
    {ucs_cmnd_update_state, Thunk<CmdUpdateState>},
    {ucs_cmnd_get_state, Thunk<CmdGetState>},
    {ucs_cmnd_check_state, Thunk<CmdCheckState>},
    {ucs_cmnd_remove_state, Thunk<CmdRemoveState>},
    // String replacement and encryption
    {ucs_cmnd_repl_str, Thunk<CmdReplStr>},
    {ucs_cmnd_des_set, Thunk<CmdDesSet>},
    {ucs_cmnd_des_encrypt, Thunk<CmdDesEncrypt>},
    {ucs_cmnd_des_decrypt, Thunk<CmdDesDecrypt>},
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
    // `{}` makes every slot null, which is what Main tests for an unknown code. If a code appears
    // twice in kCommands, the later entry wins.
    std::array<CmdHandler, kTableSize> t{};
    for (const CmdEntry &e : kCommands)
        t[e.code] = e.fn;
    return t;
}

// Built during compilation, so the table is ready before any command arrives and is never written
// afterwards.
constexpr std::array<CmdHandler, kTableSize> CmdTable = BuildTable();

} // namespace

uint16_t CmdConfig(_UCS_CONFIG *c)
{
    c->p_no_start.set(0);
    c->no_ports.set(MAX_ZKCB);
    // Runs under Main's critical section, so the free-queue count cannot change while it is read.
    c->avail_zkcb.set(static_cast<uint32_t>(zkcb_queues[AVAIL_Q].cnt));
    c->avail_buf.set(8388607);
    return 0;
}

void Main(int32_t, unsigned char *c)
{
    ZK_COMMAND_STRUCT *blk = reinterpret_cast<ZK_COMMAND_STRUCT *>(c);
    const uint16_t code = blk->cmnd.get();
    // Codes of 256 or more never index the table. The lookup needs no lock because the table is
    // constant.
    const CmdHandler fn = code < kTableSize ? CmdTable[code] : nullptr;
    EnterCS();
    uint16_t result;
    if (fn) {
        // The handler runs with the critical section held, so commands never overlap one another.
        // Detach takes the same section before it clears anything.
        result = fn(&blk->data);
    } else {
        W32Err("Main: invalid master function: cmd = %d", code);
        result = 0xFFFF;
    }
    LeaveCS();
    blk->result.set(result);
    // The done marker overwrites the command code only after the result word is stored.
    blk->cmnd.ch[0] = kDoneMarker[0];
    blk->cmnd.ch[1] = kDoneMarker[1];
}
