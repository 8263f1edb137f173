// The command block, the command codes and every command's record. Offsets
// are from the start of the block's data area; all records are byte-aligned.
// Records whose last field carries a variable amount of data declare it with
// its nominal size; handlers reach past it through a pointer when the host's
// block is larger.
#pragma once

#include "common/byte_order.h"

#include <cstddef>

enum _UCS_COMMANDS : uint16_t {
    ucs_cmnd_config = 1,
    ucs_cmnd_alloc_zkcb = 3,
    ucs_cmnd_dealloc_zkcb = 4,
    ucs_cmnd_zkcb_status = 7,
    ucs_cmnd_read_avail = 11,
    ucs_cmnd_read = 12,
    ucs_cmnd_write_avail = 13,
    ucs_cmnd_write = 14,
    ucs_cmnd_reinit = 35,
    ucs_cmnd_tcp_read = 54,
    ucs_cmnd_tcp_readx = 55,
    ucs_cmnd_tcp_close = 56,
    ucs_cmnd_tcp_post_mul_listen = 58,
    ucs_cmnd_tcp_get_listen = 59,
    ucs_cmnd_udp_listen = 61,
    ucs_cmnd_tcp_open = 64,
    ucs_cmnd_tcp_q_set = 65,
    ucs_cmnd_tcp_q_get = 66,
    ucs_cmnd_tcp_q_add = 67,
    ucs_cmnd_tcp_q_del = 68,
    ucs_cmnd_tcp_q_init = 69,
    ucs_cmnd_msg_write = 75,
    ucs_cmnd_msg_read = 76,
    ucs_cmnd_update_state = 77,
    ucs_cmnd_get_state = 78,
    ucs_cmnd_check_state = 79,
    ucs_cmnd_tcp_q_get_poll = 80,
    ucs_cmnd_tcp_set_events = 82,
    ucs_cmnd_remove_state = 83,
    ucs_cmnd_des_set = 86,
    ucs_cmnd_des_encrypt = 87,
    ucs_cmnd_des_decrypt = 88,
    ucs_cmnd_version = 89,
    ucs_cmnd_zeip_dir = 100,
    ucs_cmnd_zeip_dirnext = 101,
    ucs_cmnd_zeip_dirclose = 102,
    ucs_cmnd_zeip_open = 103,
    ucs_cmnd_zeip_read = 104,
    ucs_cmnd_zeip_reada = 105,
    ucs_cmnd_zeip_readx = 106,
    ucs_cmnd_zeip_close = 107,
    ucs_cmnd_repl_str = 108,
    ucs_cmnd_get_buf_addr = 109,
    ucs_cmnd_get_ver = 110,
    ucs_cmnd_zeip_wopen = 111,
    ucs_cmnd_zeip_write = 112,
    ucs_cmnd_zeip_writea = 113,
    ucs_cmnd_zeip_writex = 114,
};

// The bytes that replace the command code when a call returns.
constexpr uint8_t kDoneMarker[2] = {0x80, 0xE1};

#pragma pack(push, 1)

struct _UCS_CONFIG {
    _BE_WORD p_no_start;
    _BE_WORD no_ports;
    uint8_t pss[38];
    _BE_DWORD retry_cnt;
    _BE_DWORD xmit_timeout;
    _BE_DWORD error_disconnect;
    _BE_DWORD reopen;
    _BE_DWORD reinit;
    _BE_DWORD pkt_xmit;
    _BE_DWORD pkt_rcvd;
    _BE_DWORD pkt_rcvd_broadcast;
    _BE_DWORD pkt_rcvd_bad;
    _BE_DWORD avail_zkcb;
    _BE_DWORD avail_buf;
};

struct _UCS_VERSION {
    uint8_t str[20];
};

struct _UCS_GET_VER {
    uint8_t ver[16];
};

struct _UCS_ALLOC_ZKCB {
    uint8_t p_tp;
    uint8_t dummy;
    _BE_WORD port_no;
};

struct _UCS_DEALLOC_ZKCB {
    _BE_WORD p_no;
};

struct _UCS_ZKCB_STATUS_TCP {
    _BE_WORD state;
    _BE_WORD ostate;
    _BE_DWORD rip;
    _BE_WORD rport;
    _BE_DWORD lip;
    _BE_WORD lport;
    _BE_WORD retry_cnt;
    _BE_WORD packet_retry_cnt;
};

struct _UCS_ZKCB_STATUS {
    _BE_WORD p_no;
    uint8_t tp;
    uint8_t status;
    _BE_WORD error;
    _BE_WORD port_no;
    _UCS_ZKCB_STATUS_TCP tcp;
};

struct _UCS_READ_AVAIL {
    _BE_WORD p_no;
};

struct _UCS_READ {
    _BE_WORD p_no;
    _BE_WORD max_len;
    uint8_t buf[1950];
};

struct _UCS_WRITE_AVAIL {
    _BE_WORD p_no;
};

struct _UCS_WRITE {
    _BE_WORD p_no;
    _BE_WORD len;
    uint8_t buf[1950];
};

struct _UCS_GET_BUF_ADDR {
    _BE_WORD p_no;
    _BE_DWORD FnAddr;
    _BE_DWORD BufAddr;
};

struct _UCS_UDP_LISTEN {
    _BE_DWORD IP;
    _BE_WORD port;
    _BE_WORD RecvLen;
    _BE_WORD XmitLen;
    _BE_WORD port_no;
};

// Header of every record in a UDP port's rings.
struct _ZK_UDP_HDR {
    _BE_WORD len;
    _BE_DWORD Addr;
    _BE_WORD Port;
};
using ZK_UDP_HDR = _ZK_UDP_HDR;

struct _UCS_TCP_POST_LISTEN {
    _BE_DWORD LocalIP;
    _BE_WORD LocalPort;
    _BE_WORD port_no;
    _BE_WORD BwClass;
};

struct _UCS_TCP_GET_LISTEN {
    _BE_WORD p_no;
};

struct _UCS_TCP_CLOSE {
    _BE_WORD p_no;
};

struct _UCS_TCP_READ {
    _BE_WORD p_no;
    _BE_WORD max_len;
    _BE_WORD urg_flg;
    uint8_t buf[1948];
};

struct _UCS_TCP_OPEN {
    _BE_DWORD LocIp;
    _BE_WORD LocPort;
    _BE_DWORD RemIp;
    _BE_WORD RemPort;
    _BE_WORD port_no;
    _BE_WORD BwClass;
};

struct _UCS_TCP_Q_SET {
    _BE_WORD p_no;
    _BE_WORD flags;
};

struct _UCS_TCP_Q_GET {
    _BE_WORD q_no;
    _BE_DWORD p_no;
    _BE_WORD msg;
    _BE_WORD tp;
    _BE_WORD state;
};

struct _UCS_TCP_Q_ADD {
    _BE_WORD q_no;
    _BE_WORD delay;
    _BE_DWORD p_no;
    _BE_WORD msg;
};

struct _UCS_TCP_Q_DEL {
    _BE_WORD q_no;
    _BE_DWORD p_no;
    _BE_WORD msg;
};

struct _UCS_TCP_SET_EVENTS {
    _BE_WORD p_no;
    uint8_t flg[2];
    uint8_t msg[2];
    _BE_WORD delay[2];
};

struct _UCS_MSG_WRITE {
    _BE_WORD len;
    uint8_t buf[1950];
};

struct _UCS_MSG_READ {
    uint8_t buf[1950];
};

struct _UCS_UPDATE_STATE {
    _BE_WORD ProcessNumber;
    _BE_WORD Timeout;
    uint8_t ZkcbNo[2];
    uint8_t Desc[80];
};

struct _UCS_REMOVE_STATE {
    _BE_WORD ProcessNumber;
};

struct _UCS_GET_STATE {
    _BE_WORD ProcessNumber;
    _BE_DWORD CurTime;
    _BE_DWORD Time;
    _BE_WORD Timeout;
    uint8_t ZkcbNo[2];
    uint8_t Desc[80];
};

struct _UCS_CHECK_STATE {
    _BE_WORD DefTimeout;
    _BE_DWORD CurTime;
    _BE_DWORD Time;
    _BE_WORD Timeout;
    uint8_t ZkcbNo[2];
    uint8_t Desc[80];
};

struct _UCS_REPL_STR {
    _BE_WORD Str1Len;
    _BE_WORD Str2Len;
    _BE_DWORD StrLen;
    _BE_DWORD MaxLen;
    _BE_DWORD max_len;
    uint8_t str[1938];
};

struct _UCS_DES_SET {
    _BE_WORD len;
    uint8_t key[24];
};

struct _UCS_DES_ENCRYPT {
    _BE_WORD len;
    uint8_t str[1950];
};

struct _UCS_DES_DECRYPT {
    _BE_WORD len;
    uint8_t str[1950];
};

// Open, create, read, close and the directory commands: a handle or listing
// number, then a path or the data.
struct _UCS_ZEIP_READ {
    _BE_WORD handle;
    uint8_t buf[1950];
};

struct _UCS_ZEIP_WRITE {
    _BE_WORD handle;
    _BE_WORD WrLen;
    uint8_t buf[1950];
};

union _UCS_DATA {
    _UCS_CONFIG config;
    _UCS_VERSION version;
    _UCS_GET_VER get_ver;
    _UCS_ALLOC_ZKCB alloc_zkcb;
    _UCS_DEALLOC_ZKCB dealloc_zkcb;
    _UCS_ZKCB_STATUS zkcb_status;
    _UCS_READ_AVAIL read_avail;
    _UCS_READ read;
    _UCS_WRITE_AVAIL write_avail;
    _UCS_WRITE write;
    _UCS_GET_BUF_ADDR get_buf_addr;
    _UCS_UDP_LISTEN udp_listen;
    _UCS_TCP_POST_LISTEN tcp_post_listen;
    _UCS_TCP_GET_LISTEN tcp_get_listen;
    _UCS_TCP_CLOSE tcp_close;
    _UCS_TCP_READ tcp_read;
    _UCS_TCP_OPEN tcp_open;
    _UCS_TCP_Q_SET tcp_q_set;
    _UCS_TCP_Q_GET tcp_q_get;
    _UCS_TCP_Q_ADD tcp_q_add;
    _UCS_TCP_Q_DEL tcp_q_del;
    _UCS_TCP_SET_EVENTS tcp_set_events;
    _UCS_MSG_WRITE msg_write;
    _UCS_MSG_READ msg_read;
    _UCS_UPDATE_STATE update_state;
    _UCS_REMOVE_STATE remove_state;
    _UCS_GET_STATE get_state;
    _UCS_CHECK_STATE check_state;
    _UCS_REPL_STR repl_str;
    _UCS_DES_SET des_set;
    _UCS_DES_ENCRYPT des_encrypt;
    _UCS_DES_DECRYPT des_decrypt;
    _UCS_ZEIP_READ zeip_read;
    _UCS_ZEIP_WRITE zeip_write;
};

struct ZK_COMMAND_STRUCT {
    _BE_WORD cmnd;
    _BE_WORD result;
    _UCS_DATA data;
};

#pragma pack(pop)

static_assert(sizeof(_UCS_CONFIG) == 86);
static_assert(sizeof(_UCS_ZKCB_STATUS) == 28);
static_assert(sizeof(_UCS_TCP_Q_GET) == 12);
static_assert(sizeof(_UCS_TCP_Q_ADD) == 10);
static_assert(sizeof(_UCS_TCP_Q_DEL) == 8);
static_assert(sizeof(_UCS_TCP_SET_EVENTS) == 10);
static_assert(sizeof(_UCS_UPDATE_STATE) == 86);
static_assert(sizeof(_UCS_GET_STATE) == 94);
static_assert(sizeof(_UCS_CHECK_STATE) == 94);
static_assert(sizeof(_ZK_UDP_HDR) == 8);
static_assert(sizeof(_UCS_TCP_OPEN) == 16);
static_assert(sizeof(_UCS_UDP_LISTEN) == 12);
static_assert(sizeof(_UCS_GET_BUF_ADDR) == 10);
static_assert(sizeof(_UCS_DATA) == 1954);
static_assert(offsetof(ZK_COMMAND_STRUCT, data) == 4);
static_assert(offsetof(_UCS_TCP_READ, buf) == 6);
static_assert(offsetof(_UCS_REPL_STR, str) == 16);

// A command handler: its record in, its 16-bit result out.
using CmdHandler = uint16_t (*)(void *data);
