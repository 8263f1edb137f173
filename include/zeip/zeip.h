/* zeip.h: what a host program needs to call the core library libzeip.so.
 *
 * A host builds a command block (a 16-bit command code, a 16-bit result word
 * and the command's record), hands it to an entry point and reads the answer
 * back from the same block: the library writes the result word and replaces
 * the command code with the done marker 80 E1.
 *
 * Every integer in a block is big-endian and may stand at any offset, so the
 * records below declare every field as a byte array (uint8_t p_no[2] is a
 * 16-bit field, uint8_t ip[4] a 32-bit one) and are read and written with
 * zeip_get16/zeip_put16/zeip_get32/zeip_put32. Only uint8_t members are used,
 * so every record has its documented size without any packing directive.
 *
 * Divisions of this file:
 *   1. Entry points
 *   2. Block geometry and the done marker
 *   3. Command codes
 *   4. Result words
 *   5. Port types, port states, report flags
 *   6. Records, in the order of the command codes
 *   7. Byte-order helpers
 *   8. Call helpers and the text fields of commands 120 to 124, 130 to 133
 *   9. Texts for result and port error words
 *
 * Usable from C99 and C++.
 */
#ifndef ZEIP_ZEIP_H
#define ZEIP_ZEIP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The library's version: what command 110 answers without its build number
 * ("2.0.0.36" is version 2.0.0, build 36), and the version of the installed
 * library files and packages. */
#define ZEIP_VERSION_MAJOR 2
#define ZEIP_VERSION_MINOR 0
#define ZEIP_VERSION_PATCH 0
#define ZEIP_VERSION "2.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* 1. Entry points ------------------------------------------------------- */

/* A raw block of the nominal size ZEIP_BLOCK_SIZE; one file read carries at
 * most 1950 bytes. */
void MentorEP(unsigned char *c);
/* A raw block of len bytes; one file read carries at most 16000 bytes. */
void UVNTEP(int32_t len, unsigned char *c);
void UDNTEP(int32_t len, unsigned char *c);
/* As UVNTEP; used by the bridge server. */
int32_t QmEP(int32_t len, unsigned char *c);

/* The hex-word entry: the block as text, every byte two hexadecimal digits
 * (or a hex header followed by raw data). Slot 1 of PxEntryTbl. */
typedef int32_t (*zeip_hex_entry)(char *h);
#define ZEIP_PX_ENTRY_SLOTS 259
#define ZEIP_PX_HEX_SLOT 1
extern zeip_hex_entry const PxEntryTbl[ZEIP_PX_ENTRY_SLOTS];

/* 2. Block geometry and the done marker --------------------------------- */

/* Command code and result word, before the record. */
#define ZEIP_HEADER_SIZE 4
/* The nominal record area and block: what a MentorEP host hands over. */
#define ZEIP_DATA_SIZE 1954
#define ZEIP_BLOCK_SIZE (ZEIP_HEADER_SIZE + ZEIP_DATA_SIZE)
/* The most bytes one file read carries: through MentorEP, and through the
 * entry points that are given the block's length. */
#define ZEIP_READ_LIMIT_MENTOR 1950
#define ZEIP_READ_LIMIT 16000

/* The bytes that replace the command code when a call returns. */
#define ZEIP_DONE_MARKER_0 0x80
#define ZEIP_DONE_MARKER_1 0xE1

struct zeip_header {
    uint8_t cmnd[2];
    uint8_t result[2];
};

/* 3. Command codes ------------------------------------------------------ */

enum zeip_command {
    /* Configuration, versions, re-initialisation */
    ZEIP_CMD_CONFIG = 1,
    ZEIP_CMD_REINIT = 35,
    ZEIP_CMD_VERSION = 89,
    ZEIP_CMD_GET_VERSION = 110,

    /* Ports */
    ZEIP_CMD_PORT_ALLOC = 3,
    ZEIP_CMD_PORT_RELEASE = 4,
    ZEIP_CMD_PORT_STATUS = 7,
    ZEIP_CMD_READ_AVAIL = 11,
    ZEIP_CMD_READ = 12,
    /* 13 answers the bytes left below the output high-water mark
     * (ZEIP_OUTPUT_MARK less what the port has queued unsent, 0 when none);
     * 14 takes a block whole while the port holds less than the mark and
     * answers 0, taking nothing, once it holds the mark or more. */
    ZEIP_CMD_WRITE_ROOM = 13,
    ZEIP_CMD_WRITE = 14,
    ZEIP_CMD_GET_BUF_ADDR = 109,

    /* TCP */
    ZEIP_CMD_TCP_READ_HIDE_FF = 54,
    ZEIP_CMD_TCP_READ = 55,
    ZEIP_CMD_TCP_CLOSE = 56,
    ZEIP_CMD_TCP_LISTEN = 58,
    ZEIP_CMD_TCP_ACCEPT = 59,
    ZEIP_CMD_TCP_OPEN = 64,
    ZEIP_CMD_ARM_REPORTS = 65,

    /* UDP */
    ZEIP_CMD_UDP_OPEN = 61,

    /* Events and timers */
    ZEIP_CMD_EVENT_WAIT = 66,
    ZEIP_CMD_EVENT_ADD = 67,
    ZEIP_CMD_EVENT_DELETE = 68,
    ZEIP_CMD_EVENT_CLEAR = 69,
    ZEIP_CMD_EVENT_POLL = 80,
    ZEIP_CMD_SET_INACTIVITY_TIMERS = 82,

    /* Message buffer and server states */
    ZEIP_CMD_MSG_WRITE = 75,
    ZEIP_CMD_MSG_READ = 76,
    ZEIP_CMD_STATE_UPDATE = 77,
    ZEIP_CMD_STATE_GET = 78,
    ZEIP_CMD_STATE_CHECK = 79,
    ZEIP_CMD_STATE_REMOVE = 83,

    /* String replacement */
    ZEIP_CMD_REPLACE_STRING = 108,

    /* DES encryption */
    ZEIP_CMD_DES_SET_KEY = 86,
    ZEIP_CMD_DES_ENCRYPT = 87,
    ZEIP_CMD_DES_DECRYPT = 88,

    /* Directory listings */
    ZEIP_CMD_DIR_FIRST = 100,
    ZEIP_CMD_DIR_NEXT = 101,
    ZEIP_CMD_DIR_CLOSE = 102,

    /* Files */
    ZEIP_CMD_FILE_OPEN = 103,
    ZEIP_CMD_FILE_READ = 104,
    ZEIP_CMD_FILE_READ_TEXT = 105,
    ZEIP_CMD_FILE_READ_EXACT = 106,
    ZEIP_CMD_FILE_CLOSE = 107,
    ZEIP_CMD_FILE_CREATE = 111,
    ZEIP_CMD_FILE_WRITE = 112,
    ZEIP_CMD_FILE_WRITE_TEXT = 113,
    ZEIP_CMD_FILE_WRITE_EXACT = 114,

    /* Host names, IPv6, addresses as text */
    ZEIP_CMD_TCP_OPEN_NAME = 120,
    ZEIP_CMD_TCP_LISTEN_ADDRESS = 121,
    ZEIP_CMD_UDP_OPEN_ADDRESS = 122,
    ZEIP_CMD_PORT_ADDRESSES = 123,
    ZEIP_CMD_RESOLVE = 124,
    ZEIP_CMD_PORT_LIST = 125,

    /* TLS */
    ZEIP_CMD_TLS_CONTEXT = 130,
    ZEIP_CMD_TLS_CONTEXT_FREE = 131,
    ZEIP_CMD_TLS_START = 132,
    ZEIP_CMD_TLS_STATUS = 133
};

/* 4. Result words ------------------------------------------------------- */

/* Besides these, most commands answer 0 or 1 for success, a count of bytes,
 * a port number or a handle number. */
enum zeip_result {
    ZEIP_RESULT_OK = 0,
    /* -1: refused (unknown command, record does not fit, bad arguments). */
    ZEIP_RESULT_REFUSED = 0xFFFF,
    /* -7: every port is in use. */
    ZEIP_RESULT_NO_FREE_PORT = 0xFFF9,
    /* -9: every file or listing handle is in use. */
    ZEIP_RESULT_NO_FREE_HANDLE = 0xFFF7,
    /* -10: no such port, or a port of the wrong kind or state. */
    ZEIP_RESULT_BAD_PORT = 0xFFF6,
    /* -11: the connection could not be started. */
    ZEIP_RESULT_CONNECT_REFUSED = 0xFFF5,
    /* -29: no connection waiting (command 59), the file or listing could not
     * be opened, or a listing has no more entries. */
    ZEIP_RESULT_NOTHING_WAITING = 0xFFE3,
    ZEIP_RESULT_NOT_OPENED = 0xFFE3,
    /* -16: an empty or over-long (over 253 bytes) host name, or one with a
     * control byte. */
    ZEIP_RESULT_BAD_NAME = 0xFFF0,
    /* -17: a remote port outside 1 to 65535. */
    ZEIP_RESULT_BAD_PORT_NUMBER = 0xFFEF,
    /* -18: an address text that does not parse. */
    ZEIP_RESULT_BAD_ADDRESS = 0xFFEE,
    /* -19: a family other than 0 (any), 4 or 6. */
    ZEIP_RESULT_BAD_FAMILY = 0xFFED,
    /* -20: (124) the name does not exist. */
    ZEIP_RESULT_NAME_UNKNOWN = 0xFFEC,
    /* -21: (124) the resolver failed or did not answer in time. */
    ZEIP_RESULT_RESOLVER_FAILED = 0xFFEB,
    /* -22: no such TLS context, or a context of the wrong role. */
    ZEIP_RESULT_BAD_TLS_CONTEXT = 0xFFEA,
    /* -23: (130) a TLS file that cannot be loaded, or a key that does not
     * match its certificate. */
    ZEIP_RESULT_TLS_CONFIG = 0xFFE9,
    /* -24: (132) the port is not in a state where TLS can start. */
    ZEIP_RESULT_WRONG_STATE = 0xFFE8
};

/* Whether a result word reports a failure: a negative 16-bit word. Takes
 * the word as read from the block (zeip_get16) or sign-extended. Counts,
 * port, handle and listing numbers stay below 0x8000. */
#define ZEIP_IS_ERROR(result) ((((uint16_t)(result)) & 0x8000u) != 0)

/* Why a port ended closed: the error word of commands 7 and 123. */
enum zeip_port_error {
    ZEIP_PORT_ERROR_NONE = 0,
    ZEIP_PORT_ERROR_NAME_UNKNOWN = 1,
    ZEIP_PORT_ERROR_RESOLVER = 2,
    ZEIP_PORT_ERROR_REFUSED = 3,
    ZEIP_PORT_ERROR_TIMEOUT = 4,
    ZEIP_PORT_ERROR_RESET = 5,  /* a connection reset or aborted */
    ZEIP_PORT_ERROR_SOCKET = 6, /* a connection ended by any other socket error */
    ZEIP_PORT_ERROR_TLS_HANDSHAKE = 16,
    ZEIP_PORT_ERROR_TLS_UNTRUSTED = 17,
    ZEIP_PORT_ERROR_TLS_EXPIRED = 18,
    ZEIP_PORT_ERROR_TLS_NAME = 19,
    ZEIP_PORT_ERROR_TLS_PROTOCOL = 20,
    ZEIP_PORT_ERROR_TLS_NOT_TLS = 21,
    ZEIP_PORT_ERROR_TLS_PEER_CERT = 22,
    ZEIP_PORT_ERROR_TLS_FAILED = 23
};

/* 5. Port types, port states, report flags ------------------------------ */

/* Port types, in the status record (command 7) and the event record. */
enum zeip_port_type {
    ZEIP_PORT_UDP = 0x44,
    ZEIP_PORT_TCP = 0x45
};

/* Port states, in the status record and the event record. */
enum zeip_port_state {
    ZEIP_STATE_CLOSED = 1,
    ZEIP_STATE_CONNECTING = 3,
    ZEIP_STATE_ESTABLISHED = 5,
    ZEIP_STATE_CLOSING = 6,
    ZEIP_STATE_PEER_CLOSED = 8,
    ZEIP_STATE_LISTENING = 15,
    ZEIP_STATE_UDP_OPEN = 20
};

/* What a port reports through commands 66 and 80, armed by command 65. */
enum zeip_report_flag {
    ZEIP_QF_INPUT = 1,
    ZEIP_QF_OUTPUT = 2,
    ZEIP_QF_CONNECTED = 4,
    ZEIP_QF_CLOSED = 8
};

/* The most unsent bytes a port queues before writes answer 0; one block
 * taken just below it may pass it by that block's length. */
#define ZEIP_OUTPUT_MARK 16000

/* The queue number that commands 66 and 80 take for port events. */
#define ZEIP_PORT_QUEUE 0xFFFF
/* Host queues 0 to 49 carry timed events (commands 67, 68). */
#define ZEIP_HOST_QUEUES 50

/* 6. Records ------------------------------------------------------------ */

/* Offsets are from the start of the record, which stands at
 * ZEIP_HEADER_SIZE in the block. A field named buf, str or desc whose size
 * is a nominal 1950 (or so) carries a variable amount of data: with a longer
 * block (UVNTEP, UDNTEP, QmEP) it reaches on to the block's end. */

/* 1: configuration. */
struct zeip_config {
    uint8_t p_no_start[2];
    uint8_t no_ports[2];
    uint8_t pss[38];
    uint8_t retry_cnt[4];
    uint8_t xmit_timeout[4];
    uint8_t error_disconnect[4];
    uint8_t reopen[4];
    uint8_t reinit[4];
    uint8_t pkt_xmit[4];
    uint8_t pkt_rcvd[4];
    uint8_t pkt_rcvd_broadcast[4];
    uint8_t pkt_rcvd_bad[4];
    uint8_t avail_ports[4];
    uint8_t avail_bufs[4];
};

/* 89: version text and bytes. */
struct zeip_version {
    uint8_t str[20];
};

/* 110: version text, zero-terminated, for example "2.0.0.36". */
struct zeip_get_version {
    uint8_t ver[16];
};

/* 3: allocate a port of a type; the result is the port number. */
struct zeip_port_alloc {
    uint8_t type;
    uint8_t reserved;
    uint8_t owner_no[2];
};

/* 4, 11, 13, 56, 59: one port number. */
struct zeip_port_ref {
    uint8_t p_no[2];
};

/* 7: a port's status. */
struct zeip_port_status {
    uint8_t p_no[2];
    uint8_t type;
    uint8_t status;
    uint8_t error[2];
    uint8_t owner_no[2];
    uint8_t state[2];
    uint8_t ostate[2];
    uint8_t remote_ip[4];
    uint8_t remote_port[2];
    uint8_t local_ip[4];
    uint8_t local_port[2];
    uint8_t retry_cnt[2];
    uint8_t packet_retry_cnt[2];
};

/* 12: read up to max_len bytes from a port; 14: write len bytes to it. */
struct zeip_port_read {
    uint8_t p_no[2];
    uint8_t max_len[2];
    uint8_t buf[1950];
};

struct zeip_port_write {
    uint8_t p_no[2];
    uint8_t len[2];
    uint8_t buf[1950];
};

/* 109: a port's in-process buffers. */
struct zeip_get_buf_addr {
    uint8_t p_no[2];
    uint8_t fn_addr[4];
    uint8_t buf_addr[4];
};

/* 54, 55: read from a TCP port. */
struct zeip_tcp_read {
    uint8_t p_no[2];
    uint8_t max_len[2];
    uint8_t urg_flg[2];
    uint8_t buf[1948];
};

/* 58: listen on a local address; the result is the listening port. */
struct zeip_tcp_listen {
    uint8_t local_ip[4];
    uint8_t local_port[2];
    uint8_t owner_no[2];
    uint8_t bw_class[2];
};

/* 61: open a UDP port bound to a local address. */
struct zeip_udp_open {
    uint8_t local_ip[4];
    uint8_t local_port[2];
    uint8_t recv_len[2];
    uint8_t xmit_len[2];
    uint8_t owner_no[2];
};

/* The header of every datagram record a UDP port reads and writes: the
 * record's length including this header, the peer's address and port. */
struct zeip_udp_header {
    uint8_t len[2];
    uint8_t addr[4];
    uint8_t port[2];
};

/* 64: open a connection; the result is the new port. */
struct zeip_tcp_open {
    uint8_t local_ip[4];
    uint8_t local_port[2];
    uint8_t remote_ip[4];
    uint8_t remote_port[2];
    uint8_t owner_no[2];
    uint8_t bw_class[2];
};

/* 65: arm a port's reports (ZEIP_QF_* flags). */
struct zeip_arm_reports {
    uint8_t p_no[2];
    uint8_t flags[2];
};

/* 66, 80: wait for or poll the next event of a queue. */
struct zeip_event {
    uint8_t q_no[2];
    uint8_t p_no[4];
    uint8_t msg[2];
    uint8_t type[2];
    uint8_t state[2];
};

/* 67: queue a timed event, due delay seconds later. */
struct zeip_event_add {
    uint8_t q_no[2];
    uint8_t delay[2];
    uint8_t p_no[4];
    uint8_t msg[2];
};

/* 68: delete queued timed events. */
struct zeip_event_delete {
    uint8_t q_no[2];
    uint8_t p_no[4];
    uint8_t msg[2];
};

/* 82: a port's two inactivity timers. */
struct zeip_inactivity_timers {
    uint8_t p_no[2];
    uint8_t flg[2];
    uint8_t msg[2];
    uint8_t delay[2][2];
};

/* 75: append to the message buffer; 76: take from it. */
struct zeip_msg_write {
    uint8_t len[2];
    uint8_t buf[1950];
};

struct zeip_msg_read {
    uint8_t buf[1950];
};

/* 77: publish that a server process is alive. */
struct zeip_state_update {
    uint8_t process_no[2];
    uint8_t timeout[2];
    uint8_t p_no[2];
    uint8_t desc[80];
};

/* 83: free a server's slot. */
struct zeip_state_remove {
    uint8_t process_no[2];
};

/* 78: read a server's slot back. */
struct zeip_state_get {
    uint8_t process_no[2];
    uint8_t cur_time[4];
    uint8_t time[4];
    uint8_t timeout[2];
    uint8_t p_no[2];
    uint8_t desc[80];
};

/* 79: the next server silent for longer than allowed. */
struct zeip_state_check {
    uint8_t def_timeout[2];
    uint8_t cur_time[4];
    uint8_t time[4];
    uint8_t timeout[2];
    uint8_t p_no[2];
    uint8_t desc[80];
};

/* 108: replace every find string by the replacement in a text. The record
 * is followed by the find string, the replacement and the text, in that
 * order; text_len comes back as the result's length, which must stay below
 * room. */
struct zeip_replace_string {
    uint8_t find_len[2];
    uint8_t repl_len[2];
    uint8_t text_len[4];
    uint8_t room[4];
    uint8_t unused[4];
    uint8_t str[1938];
};

/* 86: encryption level (0 off, 1 DES, 2 and 3 triple DES) and key. */
struct zeip_des_set_key {
    uint8_t level[2];
    uint8_t key[24];
};

/* 87: encrypt len bytes; 88: decrypt len quoted bytes. */
struct zeip_des_text {
    uint8_t len[2];
    uint8_t str[1950];
};

/* 100, 103, 111: a handle or listing number then a zero-terminated path;
 * 101, 102, 104 to 107: a handle number, then the data read. */
struct zeip_file_handle {
    uint8_t handle[2];
    uint8_t buf[1950];
};

/* 112 to 114: write len bytes to a handle. */
struct zeip_file_write {
    uint8_t handle[2];
    uint8_t len[2];
    uint8_t buf[1950];
};

/* 7. Byte-order helpers ------------------------------------------------- */

static inline uint16_t zeip_get16(const uint8_t *p)
{
    return (uint16_t)((unsigned)p[0] << 8 | p[1]);
}

static inline uint32_t zeip_get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void zeip_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void zeip_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* 120: open a TCP connection to a host name or an address text; the result
 * is the new port, which reports connected or closed as a port from 64. */
struct zeip_tcp_open_name {
    uint8_t remote_port[2];
    uint8_t local_port[2];
    uint8_t owner_no[2];
    uint8_t timeout[2];     /* seconds for the whole attempt, 0 = 30 */
    uint8_t tls_context[2]; /* 0 = plain, else a client context (130) */
    uint8_t family;         /* 0 any, 4, 6 */
    uint8_t reserved;
    uint8_t name_len[2];    /* 1 to 253 */
    uint8_t name[1940];
};

/* 121: listen on an address given as text ("::" or empty: both families);
 * the result is the listening port, whose connections are taken with 59.
 * The text is IPv4 dotted or IPv6 with or without brackets and an optional
 * %scope, not NUL-terminated; one that does not parse answers
 * ZEIP_RESULT_BAD_ADDRESS. */
struct zeip_tcp_listen_address {
    uint8_t local_port[2]; /* 0 = any free port (read it back with 123) */
    uint8_t owner_no[2];
    uint8_t addr_len[2];   /* 0 = "::" */
    uint8_t addr[1948];
};

/* 122: open a UDP port on an address given as text (as for 121); its
 * records, in and out, carry the 24-byte header zeip_udp_header6. */
struct zeip_udp_open_address {
    uint8_t local_port[2]; /* 0 = any free port */
    uint8_t recv_len[2];
    uint8_t xmit_len[2];
    uint8_t owner_no[2];
    uint8_t addr_len[2];   /* 0 = "::" */
    uint8_t addr[1944];
};

/* The header of every datagram record of a port opened by 122: the
 * sender of a datagram received, the destination of a record written. An
 * IPv4 peer of a dual-stack port is family 4, never an IPv4-mapped address. */
struct zeip_udp_header6 {
    uint8_t len[2];     /* header + payload (at most 1024 bytes) */
    uint8_t family;     /* 4 or 6 */
    uint8_t reserved;
    uint8_t port[2];    /* the peer's port */
    uint8_t addr[16];   /* IPv4: the first 4 bytes, the rest 0 */
    uint8_t scope_id[2]; /* IPv6 interface index, or 0 */
};

/* 123: a port's type, state, family and addresses as text; p_no in,
 * the rest answered. ZEIP_RESULT_BAD_PORT for a number outside the table. */
struct zeip_port_addresses {
    uint8_t p_no[2];
    uint8_t tp;            /* 0x45 TCP, 0x44 UDP, 0 a free port */
    uint8_t family;        /* 4, 6, or 0 while the port has no socket */
    uint8_t state[2];
    uint8_t error[2];      /* port error word, 0 = none */
    uint8_t local_port[2];
    uint8_t peer_port[2];  /* 0 when there is no peer */
    char local_addr[46];   /* NUL-padded text */
    char peer_addr[46];
};

/* 124: resolve a name; the answer (text_len, then the addresses separated
 * by one space) replaces the record from offset 4. */
struct zeip_resolve {
    uint8_t timeout_ms[2]; /* 0 = 5000 */
    uint8_t family;
    uint8_t reserved;
    uint8_t name_len[2];
    uint8_t name[1948];
};

/* 125: the ports in use, a page at a time. The host sets `from` (0 or 1:
 * from the first port) and gets `count` rows of struct zeip_port_row from
 * `rows` on, as many as its block holds (13 in a block of ZEIP_BLOCK_SIZE),
 * and in `next` the number to ask from for the next page: 0 once the table
 * has been read to its end. Nothing is changed. The result word is `count`. */
struct zeip_port_row {
    uint8_t p_no[2];
    uint8_t owner_no[2];   /* the host's number for the port (3, 64) */
    uint8_t tp;            /* 0x45 TCP, 0x44 UDP */
    uint8_t family;        /* 4, 6, or 0 while the port has no socket */
    uint8_t state[2];      /* port state, 0 for a port without a socket type */
    uint8_t error[2];      /* port error word */
    uint8_t armed;         /* the report flags of 65 (ZEIP_QF_*) */
    uint8_t tls_state;     /* enum zeip_tls_state */
    uint8_t local_port[2];
    uint8_t peer_port[2];
    uint8_t in_bytes[4];   /* bytes waiting for the host */
    uint8_t out_bytes[4];  /* bytes waiting to be sent */
    uint8_t timer_msg[2];  /* per inactivity timer (82): its message, 0 off */
    uint8_t timer_left[2][2]; /* per timer: seconds left, FFFF not running */
    char transport[14];    /* "tcp", "listener", "tls", "tls-listener", "udp",
                              "udp-addressed", "by-name", "none"; NUL-padded */
    char tls_protocol[12]; /* e.g. "TLSv1.3" once established, else empty */
    char local_addr[46];   /* NUL-padded text, empty when unknown */
    char peer_addr[46];    /* the peer, or the address a failed connect of
                              64 or 120 was made to */
};

struct zeip_port_list {
    uint8_t from[2];      /* in */
    uint8_t count[2];     /* answered: rows that follow */
    uint8_t next[2];      /* answered: `from` of the next page, 0 at the end */
    uint8_t row_size[2];  /* answered: sizeof(struct zeip_port_row), 148 */
    uint8_t rows[1946];
};

/* 130: set up a TLS context; the four texts (paths) follow the lengths.
   The paths are mapped and confined as the file commands' paths; each file
   must be a regular file (else FF E9). */
#define ZEIP_TLS_SERVER 1
#define ZEIP_TLS_NO_VERIFY 2
#define ZEIP_TLS_REQUIRE_CLIENT_CERT 4
struct zeip_tls_context {
    uint8_t context[2];
    uint8_t flags[2];
    uint8_t ca_file_len[2];
    uint8_t ca_dir_len[2];
    uint8_t cert_len[2];
    uint8_t key_len[2];
    uint8_t texts[1942];
};

/* 131: free a TLS context. */
struct zeip_tls_context_free {
    uint8_t context[2];
};

/* 132: start TLS on a connected or listening port. A name that is an
   address text ([::1], fe80::1%2, 127.0.0.1) is checked as an IP address
   and not sent as SNI. */
struct zeip_tls_start {
    uint8_t p_no[2];
    uint8_t context[2];
    uint8_t flags[2];
    uint8_t name_len[2];
    uint8_t name[1946];
};

/* 133: a port's TLS status. */
enum zeip_tls_state {
    ZEIP_TLS_STATE_NONE = 0,
    ZEIP_TLS_STATE_HANDSHAKING = 1,
    /* Also a listening port whose connections handshake. */
    ZEIP_TLS_STATE_ESTABLISHED = 2,
    /* Ended or failed: the error word says why. */
    ZEIP_TLS_STATE_ENDED = 3
};

struct zeip_tls_status {
    uint8_t p_no[2];
    uint8_t tls_state[2]; /* enum zeip_tls_state */
    uint8_t verify[2];
    uint8_t error[2];
    char protocol[16];
    char cipher[64];
    uint8_t subject_len[2];
    uint8_t issuer_len[2];
    uint8_t texts[1862];
};

/* 8. Call helpers and text fields ---------------------------------------- */

/* The record of a block: it stands right after the code and result words.
 * ZEIP_RECORD(b, zeip_tcp_open) is a struct zeip_tcp_open *. */
#define ZEIP_RECORD(block, record) ((struct record *)(void *)((unsigned char *)(block) + ZEIP_HEADER_SIZE))

/* An entry point that is given the block's length: UVNTEP, UDNTEP, or one
 * a host looked up with dlsym. */
typedef void (*zeip_entry)(int32_t len, unsigned char *c);

/* Sends a block of len bytes through entry with the command code set (every
 * call replaces the code with the done marker, so a block sent again needs
 * it again) and answers the block's result word. */
static inline uint16_t zeip_call_entry(zeip_entry entry, unsigned char *block, int32_t len, uint16_t code)
{
    zeip_put16(block, code);
    entry(len, block);
    return zeip_get16(block + 2);
}

/* As zeip_call_entry, through UVNTEP: for a host linked with -lzeip. */
static inline uint16_t zeip_call(unsigned char *block, int32_t len, uint16_t code)
{
    return zeip_call_entry(UVNTEP, block, len, code);
}

/* Whether a call has run: the done marker stands where the code was. */
static inline int zeip_done(const unsigned char *block)
{
    return block[0] == ZEIP_DONE_MARKER_0 && block[1] == ZEIP_DONE_MARKER_1;
}

/* A text field of a request: its length word, then its bytes, not
 * NUL-terminated. Writes text (NULL = empty) into a field of room bytes and
 * answers its length, or -1 (and writes nothing) when it does not fit. */
static inline int zeip_put_text(uint8_t *len_word, uint8_t *field, size_t room, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    if (n > room || n > 0xFFFF)
        return -1;
    zeip_put16(len_word, (uint16_t)n);
    if (n)
        memcpy(field, text, n);
    return (int)n;
}

/* A text field of an answer copied out as a C string: at most len bytes of
 * field, cut to fit out (of size bytes, size > 0) and NUL-terminated.
 * Answers the length copied. */
static inline size_t zeip_get_text(char *out, size_t size, const void *field, size_t len)
{
    const char *from = (const char *)field;
    const char *nul = (const char *)memchr(from, 0, len);
    size_t n = nul ? (size_t)(nul - from) : len;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, from, n);
    out[n] = 0;
    return n;
}

/* 120: the host name or address text. */
static inline int zeip_tcp_open_name_set(struct zeip_tcp_open_name *r, const char *name)
{
    return zeip_put_text(r->name_len, r->name, sizeof r->name, name);
}

/* 121, 122: the local address text (NULL or "" = "::", both families). */
static inline int zeip_tcp_listen_address_set(struct zeip_tcp_listen_address *r, const char *addr)
{
    return zeip_put_text(r->addr_len, r->addr, sizeof r->addr, addr);
}

static inline int zeip_udp_open_address_set(struct zeip_udp_open_address *r, const char *addr)
{
    return zeip_put_text(r->addr_len, r->addr, sizeof r->addr, addr);
}

/* 123: the local and the peer address, NUL-padded in the answer. */
static inline size_t zeip_port_addresses_local(const struct zeip_port_addresses *r, char *out, size_t size)
{
    return zeip_get_text(out, size, r->local_addr, sizeof r->local_addr);
}

static inline size_t zeip_port_addresses_peer(const struct zeip_port_addresses *r, char *out, size_t size)
{
    return zeip_get_text(out, size, r->peer_addr, sizeof r->peer_addr);
}

/* 124: the name to look up; the answer (addresses separated by one space)
 * comes back in the same length word and field. */
static inline int zeip_resolve_set(struct zeip_resolve *r, const char *name)
{
    return zeip_put_text(r->name_len, r->name, sizeof r->name, name);
}

static inline size_t zeip_resolve_answer(const struct zeip_resolve *r, char *out, size_t size)
{
    size_t n = zeip_get16(r->name_len);
    return zeip_get_text(out, size, r->name, n < sizeof r->name ? n : sizeof r->name);
}

/* 130: the four paths (NULL or "" = none), one after the other. Answers
 * the bytes they take, or -1 (and sets every length to 0) when they do not
 * fit the record. */
static inline int zeip_tls_context_set(struct zeip_tls_context *r, const char *ca_file, const char *ca_dir,
                                       const char *cert, const char *key)
{
    uint8_t *lens[4];
    const char *texts[4];
    size_t at = 0;
    int i;
    lens[0] = r->ca_file_len;
    lens[1] = r->ca_dir_len;
    lens[2] = r->cert_len;
    lens[3] = r->key_len;
    texts[0] = ca_file;
    texts[1] = ca_dir;
    texts[2] = cert;
    texts[3] = key;
    for (i = 0; i < 4; i++) {
        int n = zeip_put_text(lens[i], r->texts + at, sizeof r->texts - at, texts[i]);
        if (n < 0) {
            for (i = 0; i < 4; i++)
                zeip_put16(lens[i], 0);
            return -1;
        }
        at += (size_t)n;
    }
    return (int)at;
}

/* 132: the name sent to the peer and checked against its certificate
 * (NULL or "" = the peer's address is checked). */
static inline int zeip_tls_start_set(struct zeip_tls_start *r, const char *name)
{
    return zeip_put_text(r->name_len, r->name, sizeof r->name, name);
}

/* 133: the peer certificate's subject and issuer lines. */
static inline size_t zeip_tls_status_subject(const struct zeip_tls_status *r, char *out, size_t size)
{
    size_t n = zeip_get16(r->subject_len);
    return zeip_get_text(out, size, r->texts, n < sizeof r->texts ? n : sizeof r->texts);
}

static inline size_t zeip_tls_status_issuer(const struct zeip_tls_status *r, char *out, size_t size)
{
    size_t s = zeip_get16(r->subject_len);
    size_t n = zeip_get16(r->issuer_len);
    if (s >= sizeof r->texts)
        return zeip_get_text(out, size, "", 0);
    if (n > sizeof r->texts - s)
        n = sizeof r->texts - s;
    return zeip_get_text(out, size, r->texts + s, n);
}

/* 9. Texts for result and port error words ------------------------------ */

/* One line of English for a person (a log, a message box): never NULL, and
 * the text lives as long as the library is loaded. Safe from any thread.
 *
 * zeip_result_text takes a result word as read from the block (0 to 65535)
 * or sign-extended (-1 for FF FF); a word the library never answers gives
 * "unknown result word". zeip_port_error_text takes the error word of
 * commands 7, 123 and 133: the library's own words (1 to 6, 16 to 23) and
 * the Windows Sockets numbers of a socket's failures (10054 connection
 * reset, 10060 timed out, 10061 refused, ...); any other word gives
 * "unknown port error word".
 *
 * These are exports of libzeip.so only. The bridge client libzeipqmd.so,
 * made for the QM host, does not carry them. */
const char *zeip_result_text(int32_t word);
const char *zeip_port_error_text(int32_t word);

#ifdef __cplusplus
}
#endif

#endif /* ZEIP_ZEIP_H */
