// The command block, the command codes and every command's record. Offsets
// are from the start of the block's data area; all records are byte-aligned.
// Records whose last field carries a variable amount of data declare it with
// its nominal size, which says nothing about the host's block: handlers
// reach that data only through VariablePart (common/host_call.h), a view as
// long as the block holds, never by indexing the declared array.
#pragma once

#include "common/byte_order.h"

#include <cstddef>
#include <cstring>

// A text field of an answer: the text cut to the field's size, the rest
// NUL (null: all NUL).
inline void PutTextField(char *field, size_t size, const char *text)
{
    memset(field, 0, size);
    if (text)
        memcpy(field, text, strnlen(text, size));
}

enum Command : uint16_t {
    kCmdConfig = 1,
    kCmdAllocPort = 3,
    kCmdFreePort = 4,
    kCmdPortStatus = 7,
    kCmdReadAvail = 11,
    kCmdRead = 12,
    kCmdWriteAvail = 13,
    kCmdWrite = 14,
    kCmdReinit = 35,
    kCmdTcpRead = 54,
    kCmdTcpReadx = 55,
    kCmdTcpClose = 56,
    kCmdTcpPostMulListen = 58,
    kCmdTcpGetListen = 59,
    kCmdUdpListen = 61,
    kCmdTcpOpen = 64,
    kCmdTcpReport = 65,
    kCmdEventGet = 66,
    kCmdEventAdd = 67,
    kCmdEventDelete = 68,
    kCmdEventInit = 69,
    kCmdMsgWrite = 75,
    kCmdMsgRead = 76,
    kCmdUpdateState = 77,
    kCmdGetState = 78,
    kCmdCheckState = 79,
    kCmdEventGetPoll = 80,
    kCmdTcpSetEvents = 82,
    kCmdRemoveState = 83,
    kCmdDesSet = 86,
    kCmdDesEncrypt = 87,
    kCmdDesDecrypt = 88,
    kCmdVersion = 89,
    kCmdDirOpen = 100,
    kCmdDirNext = 101,
    kCmdDirClose = 102,
    kCmdFileOpen = 103,
    kCmdFileRead = 104,
    kCmdFileReadA = 105,
    kCmdFileReadX = 106,
    kCmdFileClose = 107,
    kCmdReplaceString = 108,
    kCmdGetBufAddr = 109,
    kCmdGetVer = 110,
    kCmdFileOpenWrite = 111,
    kCmdFileWrite = 112,
    kCmdFileWriteA = 113,
    kCmdFileWriteX = 114,
    // Host names, IPv6 and addresses as text.
    kCmdTcpOpenName = 120,
    kCmdTcpListenAddress = 121,
    kCmdUdpOpenAddress = 122,
    kCmdPortAddresses = 123,
    kCmdResolve = 124,
    kCmdPortList = 125,
    // TLS.
    kCmdTlsContext = 130,
    kCmdTlsContextFree = 131,
    kCmdTlsStart = 132,
    kCmdTlsStatus = 133,
};

// The result words a host sees besides counts, lengths and handles, as
// 16-bit two's complement (0xFFFF is -1).
enum Result : uint16_t {
    // Refused: no handler, a block too short, a failure the host can do
    // nothing about.
    kResultRefused = 0xFFFF,
    // No free port in the port table.
    kResultNoFreePort = 0xFFF9,
    // No free file or listing handle.
    kResultNoFreeHandle = 0xFFF7,
    // No such port, or its socket could not be set up.
    kResultBadPort = 0xFFF6,
    // The connection was refused at once.
    kResultConnectRefused = 0xFFF5,
    // Nothing waiting, a file that cannot be opened, the end of a listing.
    kResultNothing = 0xFFE3,
    // An empty or over-long host name, or one with a control byte.
    kResultBadName = 0xFFF0,
    // A remote port outside 1 to 65535.
    kResultBadPortNumber = 0xFFEF,
    // An address text that does not parse.
    kResultBadAddress = 0xFFEE,
    // A family other than 0 (any), 4 or 6.
    kResultBadFamily = 0xFFED,
    // The name does not exist.
    kResultNameUnknown = 0xFFEC,
    // The resolver failed or did not answer in time.
    kResultResolverFailed = 0xFFEB,
    // No such TLS context, or a context of the wrong role.
    kResultBadTlsContext = 0xFFEA,
    // A TLS file that cannot be loaded, or a key that does not match.
    kResultTlsConfig = 0xFFE9,
    // The port is not in a state where TLS can start.
    kResultWrongState = 0xFFE8,
};

// Why a port ended closed: the error word of commands 7 and 123 (0 = none).
enum PortError : uint16_t {
    kPortErrorNone = 0,
    kPortErrorNameUnknown = 1,
    kPortErrorResolver = 2,
    kPortErrorRefused = 3,
    kPortErrorTimeout = 4,
    // A connection that was up ended on a socket error: reset or aborted,
    // or any other error (timed out, unreachable, ...).
    kPortErrorReset = 5,
    kPortErrorSocket = 6,
    kPortErrorTlsHandshake = 16,
    kPortErrorTlsUntrusted = 17,
    kPortErrorTlsExpired = 18,
    kPortErrorTlsName = 19,
    kPortErrorTlsProtocol = 20,
    kPortErrorTlsNotTls = 21,
    kPortErrorTlsPeerCert = 22,
    kPortErrorTlsFailed = 23,
};

// The longest host name a command takes.
constexpr int kMaxHostName = 253;
// Room for an address as text, as in the answers of command 123.
constexpr int kAddressTextSize = 46;

// The bytes that replace the command code when a call returns.
constexpr uint8_t kDoneMarker[2] = {0x80, 0xE1};

#pragma pack(push, 1)

struct ConfigRecord {
    BeWord p_no_start;
    BeWord no_ports;
    uint8_t pss[38];
    BeDword retry_cnt;
    BeDword xmit_timeout;
    BeDword error_disconnect;
    BeDword reopen;
    BeDword reinit;
    BeDword pkt_xmit;
    BeDword pkt_rcvd;
    BeDword pkt_rcvd_broadcast;
    BeDword pkt_rcvd_bad;
    BeDword avail_ports;
    BeDword avail_buf;
};

struct VersionRecord {
    uint8_t str[20];
};

struct GetVerRecord {
    uint8_t ver[16];
};

struct AllocPortRecord {
    uint8_t p_tp;
    uint8_t dummy;
    BeWord port_no;
};

struct FreePortRecord {
    BeWord p_no;
};

struct PortStatusTcpRecord {
    BeWord state;
    BeWord ostate;
    BeDword rip;
    BeWord rport;
    BeDword lip;
    BeWord lport;
    BeWord retry_cnt;
    BeWord packet_retry_cnt;
};

struct PortStatusRecord {
    BeWord p_no;
    uint8_t tp;
    uint8_t status;
    BeWord error;
    BeWord port_no;
    PortStatusTcpRecord tcp;
};

struct ReadAvailRecord {
    BeWord p_no;
};

struct ReadRecord {
    BeWord p_no;
    BeWord max_len;
    uint8_t buf[1950];
};

struct WriteAvailRecord {
    BeWord p_no;
};

struct WriteRecord {
    BeWord p_no;
    BeWord len;
    uint8_t buf[1950];
};

struct GetBufAddrRecord {
    BeWord p_no;
    BeDword FnAddr;
    BeDword BufAddr;
};

struct UdpListenRecord {
    BeDword IP;
    BeWord port;
    BeWord RecvLen;
    BeWord XmitLen;
    BeWord port_no;
};

// Header of every record in a UDP port's rings.
struct UdpHeader {
    BeWord len;
    BeDword Addr;
    BeWord port;
};

struct TcpListenRecord {
    BeDword LocalIP;
    BeWord LocalPort;
    BeWord port_no;
    BeWord BwClass;
};

struct TcpGetListenRecord {
    BeWord p_no;
};

struct TcpCloseRecord {
    BeWord p_no;
};

struct TcpReadRecord {
    BeWord p_no;
    BeWord max_len;
    BeWord urg_flg;
    uint8_t buf[1948];
};

struct TcpOpenRecord {
    BeDword LocIp;
    BeWord LocPort;
    BeDword RemIp;
    BeWord RemPort;
    BeWord port_no;
    BeWord BwClass;
};

struct TcpReportRecord {
    BeWord p_no;
    BeWord flags;
};

struct EventGetRecord {
    BeWord q_no;
    BeDword p_no;
    BeWord msg;
    BeWord tp;
    BeWord state;
};

struct EventAddRecord {
    BeWord q_no;
    BeWord delay;
    BeDword p_no;
    BeWord msg;
};

struct EventDeleteRecord {
    BeWord q_no;
    BeDword p_no;
    BeWord msg;
};

struct TcpSetEventsRecord {
    BeWord p_no;
    uint8_t flg[2];
    uint8_t msg[2];
    BeWord delay[2];
};

struct MsgWriteRecord {
    BeWord len;
    uint8_t buf[1950];
};

struct MsgReadRecord {
    uint8_t buf[1950];
};

struct UpdateStateRecord {
    BeWord ProcessNumber;
    BeWord Timeout;
    uint8_t PortNo[2];
    uint8_t Desc[80];
};

struct RemoveStateRecord {
    BeWord ProcessNumber;
};

struct GetStateRecord {
    BeWord ProcessNumber;
    BeDword CurTime;
    BeDword Time;
    BeWord Timeout;
    uint8_t PortNo[2];
    uint8_t Desc[80];
};

struct CheckStateRecord {
    BeWord DefTimeout;
    BeDword CurTime;
    BeDword Time;
    BeWord Timeout;
    uint8_t PortNo[2];
    uint8_t Desc[80];
};

struct ReplaceStringRecord {
    BeWord Str1Len;
    BeWord Str2Len;
    BeDword StrLen;
    BeDword MaxLen;
    BeDword max_len;
    uint8_t str[1938];
};

struct DesSetRecord {
    BeWord len;
    uint8_t key[24];
};

struct DesEncryptRecord {
    BeWord len;
    uint8_t str[1950];
};

struct DesDecryptRecord {
    BeWord len;
    uint8_t str[1950];
};

// Open, create, read, close and the directory commands: a handle or listing
// number, then a path or the data.
struct FileDataRecord {
    BeWord handle;
    uint8_t buf[1950];
};

struct FileWriteDataRecord {
    BeWord handle;
    BeWord WrLen;
    uint8_t buf[1950];
};

// 120: open a connection to a host name or an address text.
struct TcpOpenNameRecord {
    BeWord remote_port;
    BeWord local_port;
    BeWord port_no;
    BeWord timeout;
    BeWord tls_context;
    uint8_t family;
    uint8_t reserved;
    BeWord name_len;
    uint8_t name[1940];
};

// 121: listen on an address given as text.
struct TcpListenAddressRecord {
    BeWord local_port;
    BeWord port_no;
    BeWord addr_len;
    uint8_t addr[1948];
};

// 122: open a UDP port on an address given as text.
struct UdpOpenAddressRecord {
    BeWord local_port;
    BeWord RecvLen;
    BeWord XmitLen;
    BeWord port_no;
    BeWord addr_len;
    uint8_t addr[1944];
};

// Header of every record in the rings of a UDP port opened by 122.
struct UdpHeader6 {
    BeWord len;
    uint8_t family;
    uint8_t reserved;
    BeWord port;
    uint8_t addr[16];
    BeWord scope_id;
};

// 123: a port's addresses as text.
struct PortAddressesRecord {
    BeWord p_no;
    uint8_t tp;
    uint8_t family;
    BeWord state;
    BeWord error;
    BeWord local_port;
    BeWord peer_port;
    char local_addr[kAddressTextSize];
    char peer_addr[kAddressTextSize];
};

// 124: resolve a name; the answer replaces the record from text_len on.
struct ResolveRecord {
    BeWord timeout_ms;
    uint8_t family;
    uint8_t reserved;
    BeWord name_len;
    uint8_t name[1948];
};

// 125: the ports in use, a page at a time: rows of PortRow from `rows` on,
// as many as the block holds.
struct PortRow {
    BeWord p_no;
    BeWord owner_no;
    uint8_t tp;
    uint8_t family;
    BeWord state;
    BeWord error;
    uint8_t armed;
    uint8_t tls_state;
    BeWord local_port;
    BeWord peer_port;
    BeDword in_bytes;
    BeDword out_bytes;
    uint8_t timer_msg[2];
    BeWord timer_left[2];
    char transport[14];
    char tls_protocol[12];
    char local_addr[kAddressTextSize];
    char peer_addr[kAddressTextSize];
};

struct PortListRecord {
    BeWord from;
    BeWord count;
    BeWord next;
    BeWord row_size;
    uint8_t rows[1946];
};

// 130: set up a TLS context; four texts follow the lengths.
struct TlsContextRecord {
    BeWord context;
    BeWord flags;
    BeWord ca_file_len;
    BeWord ca_dir_len;
    BeWord cert_len;
    BeWord key_len;
    uint8_t texts[1942];
};

constexpr uint16_t kTlsServer = 1;
constexpr uint16_t kTlsNoVerify = 2;
constexpr uint16_t kTlsRequireClientCert = 4;

// 131: free a TLS context.
struct TlsContextFreeRecord {
    BeWord context;
};

// 132: start TLS on a port.
struct TlsStartRecord {
    BeWord p_no;
    BeWord context;
    BeWord flags;
    BeWord name_len;
    uint8_t name[1946];
};

// 133: a port's TLS status.
struct TlsStatusRecord {
    BeWord p_no;
    BeWord tls_state;
    BeWord verify;
    BeWord error;
    char protocol[16];
    char cipher[64];
    BeWord subject_len;
    BeWord issuer_len;
    uint8_t texts[1862];
};

union CommandData {
    ConfigRecord config;
    VersionRecord version;
    GetVerRecord get_ver;
    AllocPortRecord alloc_port;
    FreePortRecord free_port;
    PortStatusRecord port_status;
    ReadAvailRecord read_avail;
    ReadRecord read;
    WriteAvailRecord write_avail;
    WriteRecord write;
    GetBufAddrRecord get_buf_addr;
    UdpListenRecord udp_listen;
    TcpListenRecord tcp_post_listen;
    TcpGetListenRecord tcp_get_listen;
    TcpCloseRecord tcp_close;
    TcpReadRecord tcp_read;
    TcpOpenRecord tcp_open;
    TcpReportRecord tcp_q_set;
    EventGetRecord tcp_q_get;
    EventAddRecord tcp_q_add;
    EventDeleteRecord tcp_q_del;
    TcpSetEventsRecord tcp_set_events;
    MsgWriteRecord msg_write;
    MsgReadRecord msg_read;
    UpdateStateRecord update_state;
    RemoveStateRecord remove_state;
    GetStateRecord get_state;
    CheckStateRecord check_state;
    ReplaceStringRecord repl_str;
    DesSetRecord des_set;
    DesEncryptRecord des_encrypt;
    DesDecryptRecord des_decrypt;
    FileDataRecord zeip_read;
    FileWriteDataRecord zeip_write;
    TcpOpenNameRecord tcp_open_name;
    TcpListenAddressRecord tcp_listen_address;
    UdpOpenAddressRecord udp_open_address;
    PortAddressesRecord port_addresses;
    ResolveRecord resolve;
    PortListRecord port_list;
    TlsContextRecord tls_context;
    TlsContextFreeRecord tls_context_free;
    TlsStartRecord tls_start;
    TlsStatusRecord tls_status;
};

struct CommandBlock {
    BeWord cmnd;
    BeWord result;
    CommandData data;
};

#pragma pack(pop)

static_assert(sizeof(ConfigRecord) == 86);
static_assert(sizeof(PortStatusRecord) == 28);
static_assert(sizeof(EventGetRecord) == 12);
static_assert(sizeof(EventAddRecord) == 10);
static_assert(sizeof(EventDeleteRecord) == 8);
static_assert(sizeof(TcpSetEventsRecord) == 10);
static_assert(sizeof(UpdateStateRecord) == 86);
static_assert(sizeof(GetStateRecord) == 94);
static_assert(sizeof(CheckStateRecord) == 94);
static_assert(sizeof(UdpHeader) == 8);
static_assert(sizeof(TcpOpenRecord) == 16);
static_assert(sizeof(UdpListenRecord) == 12);
static_assert(sizeof(GetBufAddrRecord) == 10);
static_assert(sizeof(CommandData) == 1954);
static_assert(offsetof(TcpOpenNameRecord, name) == 14);
static_assert(offsetof(TcpListenAddressRecord, addr) == 6);
static_assert(offsetof(UdpOpenAddressRecord, addr) == 10);
static_assert(sizeof(UdpHeader6) == 24);
static_assert(sizeof(PortAddressesRecord) == 104);
static_assert(offsetof(ResolveRecord, name) == 6);
static_assert(sizeof(PortRow) == 148);
static_assert(sizeof(PortListRecord) == 1954);
static_assert(offsetof(TlsContextRecord, texts) == 12);
static_assert(offsetof(TlsStartRecord, name) == 8);
static_assert(offsetof(TlsStatusRecord, texts) == 92);
static_assert(offsetof(CommandBlock, data) == 4);
static_assert(offsetof(TcpReadRecord, buf) == 6);
static_assert(offsetof(ReplaceStringRecord, str) == 16);

// A command handler: its record in, its 16-bit result out.
using CmdHandler = uint16_t (*)(void *data);
