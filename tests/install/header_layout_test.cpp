// The public header's records, as the C and the C++ compiler lay them out,
// against the offsets a host relies on (the command block's byte layout).
#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "header_layout.h"

namespace {

// Each item of ZEIP_LAYOUT_TABLE becomes, through these two macros, an entry named "type.field"
// holding that field's offset or an entry named "type" holding the record's size. The C file
// expands the same table, so both compilers are measured against one list of names.
#define ZEIP_LAYOUT(t, f) {#t "." #f, offsetof(struct t, f)},
#define ZEIP_SIZE(t) {#t, sizeof(struct t)},
// The table ends with a null-name entry, which Entries stops at.
const zeip_layout_entry kCppLayout[] = {ZEIP_LAYOUT_TABLE{nullptr, 0}};
#undef ZEIP_LAYOUT
#undef ZEIP_SIZE

// Sizes and offsets within the record (the record starts at block offset 4).
const std::map<std::string, size_t> kExpected = {
    {"zeip_header", 4},
    {"zeip_header.result", 2},
    {"zeip_config", 86},
    {"zeip_config.no_ports", 2},
    {"zeip_config.pss", 4},
    {"zeip_config.retry_cnt", 42},
    {"zeip_config.pkt_rcvd_bad", 74},
    {"zeip_config.avail_ports", 78},
    {"zeip_config.avail_bufs", 82},
    {"zeip_version", 20},
    {"zeip_get_version", 16},
    {"zeip_port_alloc", 4},
    {"zeip_port_alloc.owner_no", 2},
    {"zeip_port_ref", 2},
    {"zeip_port_status", 28},
    {"zeip_port_status.type", 2},
    {"zeip_port_status.error", 4},
    {"zeip_port_status.owner_no", 6},
    {"zeip_port_status.state", 8},
    {"zeip_port_status.remote_ip", 12},
    {"zeip_port_status.remote_port", 16},
    {"zeip_port_status.local_ip", 18},
    {"zeip_port_status.local_port", 22},
    {"zeip_port_status.packet_retry_cnt", 26},
    {"zeip_port_read", 1954},
    {"zeip_port_read.buf", 4},
    {"zeip_port_write", 1954},
    {"zeip_port_write.len", 2},
    {"zeip_port_write.buf", 4},
    {"zeip_get_buf_addr", 10},
    {"zeip_get_buf_addr.buf_addr", 6},
    {"zeip_tcp_read", 1954},
    {"zeip_tcp_read.buf", 6},
    {"zeip_tcp_listen", 10},
    {"zeip_tcp_listen.local_port", 4},
    {"zeip_tcp_listen.owner_no", 6},
    {"zeip_udp_open", 12},
    {"zeip_udp_open.owner_no", 10},
    {"zeip_udp_header", 8},
    {"zeip_udp_header.port", 6},
    {"zeip_tcp_open", 16},
    {"zeip_tcp_open.remote_ip", 6},
    {"zeip_tcp_open.remote_port", 10},
    {"zeip_tcp_open.owner_no", 12},
    {"zeip_arm_reports", 4},
    {"zeip_arm_reports.flags", 2},
    {"zeip_event", 12},
    {"zeip_event.p_no", 2},
    {"zeip_event.msg", 6},
    {"zeip_event.type", 8},
    {"zeip_event.state", 10},
    {"zeip_event_add", 10},
    {"zeip_event_add.p_no", 4},
    {"zeip_event_add.msg", 8},
    {"zeip_event_delete", 8},
    {"zeip_event_delete.msg", 6},
    {"zeip_inactivity_timers", 10},
    {"zeip_inactivity_timers.msg", 4},
    {"zeip_inactivity_timers.delay", 6},
    {"zeip_msg_write", 1952},
    {"zeip_msg_read", 1950},
    {"zeip_state_update", 86},
    {"zeip_state_update.p_no", 4},
    {"zeip_state_update.desc", 6},
    {"zeip_state_remove", 2},
    {"zeip_state_get", 94},
    {"zeip_state_get.time", 6},
    {"zeip_state_get.timeout", 10},
    {"zeip_state_get.desc", 14},
    {"zeip_state_check", 94},
    {"zeip_state_check.cur_time", 2},
    {"zeip_state_check.desc", 14},
    {"zeip_replace_string", 1954},
    {"zeip_replace_string.text_len", 4},
    {"zeip_replace_string.room", 8},
    {"zeip_replace_string.str", 16},
    {"zeip_des_set_key", 26},
    {"zeip_des_set_key.key", 2},
    {"zeip_des_text", 1952},
    {"zeip_file_handle", 1952},
    {"zeip_file_handle.buf", 2},
    {"zeip_file_write", 1954},
    {"zeip_file_write.len", 2},
    {"zeip_file_write.buf", 4},
    {"zeip_tcp_open_name", 1954},
    {"zeip_tcp_open_name.timeout", 6},
    {"zeip_tcp_open_name.tls_context", 8},
    {"zeip_tcp_open_name.family", 10},
    {"zeip_tcp_open_name.name_len", 12},
    {"zeip_tcp_open_name.name", 14},
    {"zeip_tcp_listen_address", 1954},
    {"zeip_tcp_listen_address.addr_len", 4},
    {"zeip_tcp_listen_address.addr", 6},
    {"zeip_udp_open_address", 1954},
    {"zeip_udp_open_address.owner_no", 6},
    {"zeip_udp_open_address.addr", 10},
    {"zeip_udp_header6", 24},
    {"zeip_udp_header6.family", 2},
    {"zeip_udp_header6.port", 4},
    {"zeip_udp_header6.addr", 6},
    {"zeip_udp_header6.scope_id", 22},
    {"zeip_port_addresses", 104},
    {"zeip_port_addresses.family", 3},
    {"zeip_port_addresses.state", 4},
    {"zeip_port_addresses.local_port", 8},
    {"zeip_port_addresses.peer_port", 10},
    {"zeip_port_addresses.local_addr", 12},
    {"zeip_port_addresses.peer_addr", 58},
    {"zeip_resolve", 1954},
    {"zeip_resolve.family", 2},
    {"zeip_resolve.name_len", 4},
    {"zeip_resolve.name", 6},
    {"zeip_port_row", 148},
    {"zeip_port_row.owner_no", 2},
    {"zeip_port_row.state", 6},
    {"zeip_port_row.error", 8},
    {"zeip_port_row.armed", 10},
    {"zeip_port_row.local_port", 12},
    {"zeip_port_row.peer_port", 14},
    {"zeip_port_row.in_bytes", 16},
    {"zeip_port_row.out_bytes", 20},
    {"zeip_port_row.timer_msg", 24},
    {"zeip_port_row.timer_left", 26},
    {"zeip_port_row.transport", 30},
    {"zeip_port_row.tls_protocol", 44},
    {"zeip_port_row.local_addr", 56},
    {"zeip_port_row.peer_addr", 102},
    {"zeip_port_list", 1954},
    {"zeip_port_list.count", 2},
    {"zeip_port_list.next", 4},
    {"zeip_port_list.row_size", 6},
    {"zeip_port_list.rows", 8},
    {"zeip_tls_context", 1954},
    {"zeip_tls_context.flags", 2},
    {"zeip_tls_context.key_len", 10},
    {"zeip_tls_context.texts", 12},
    {"zeip_tls_context_free", 2},
    {"zeip_tls_start", 1954},
    {"zeip_tls_start.flags", 4},
    {"zeip_tls_start.name", 8},
    {"zeip_tls_status", 1954},
    {"zeip_tls_status.verify", 4},
    {"zeip_tls_status.protocol", 8},
    {"zeip_tls_status.cipher", 24},
    {"zeip_tls_status.subject_len", 88},
    {"zeip_tls_status.texts", 92},
};

// Copies entries up to, but not including, the null-name terminator. A table without that
// terminator would be read past its end.
std::vector<zeip_layout_entry> Entries(const zeip_layout_entry *t)
{
    std::vector<zeip_layout_entry> v;
    for (; t->name; t++)
        v.push_back(*t);
    return v;
}

// A measured name that kExpected lacks ends the function at the ASSERT, so the entries after it go
// unchecked. A record or field added to the headers fails here until kExpected lists it.
void ExpectLayout(const char *compiler, const std::vector<zeip_layout_entry> &measured)
{
    // Equal counts plus every measured name being found make the two name sets equal as long as no
    // name is repeated. A name that kExpected has and the headers lost shows up only as this count
    // mismatch.
    EXPECT_EQ(measured.size(), kExpected.size()) << compiler;
    for (const auto &e : measured) {
        auto it = kExpected.find(e.name);
        ASSERT_NE(it, kExpected.end()) << compiler << ": no expectation for " << e.name;
        EXPECT_EQ(e.value, it->second) << compiler << ": " << e.name;
    }
}

// C++ and C are measured in separate tests, so a failure names the compiler that laid the record
// out differently.
TEST(PublicHeader, RecordsHaveTheBlockLayoutInCpp)
{
    ExpectLayout("C++", Entries(kCppLayout));
}

TEST(PublicHeader, RecordsHaveTheBlockLayoutInC)
{
    ExpectLayout("C", Entries(zeip_c_layout));
}

TEST(PublicHeader, BlockGeometryAndByteOrder)
{
    // A 1958-byte block is the 4-byte header plus 1954 bytes, the size of the largest records in
    // kExpected.
    EXPECT_EQ(ZEIP_HEADER_SIZE, 4);
    EXPECT_EQ(ZEIP_BLOCK_SIZE, 1958);
    // No record is larger than the nominal data area.
    for (const auto &e : kExpected) {
        // Keys without a '.' are whole-record sizes. zeip_header is skipped because it is the
        // block's header and not a record in the data area.
        if (e.first.find('.') == std::string::npos && e.first != "zeip_header") {
            EXPECT_LE(e.second, size_t{ZEIP_DATA_SIZE}) << e.first;
        }
    }

    // The put helpers write big-endian: 0x1234 becomes 12 34 and 0x89ABCDEF becomes 89 AB CD EF,
    // as checked against want.
    uint8_t b[6] = {};
    zeip_put16(b, 0x1234);
    zeip_put32(b + 2, 0x89ABCDEF);
    const uint8_t want[6] = {0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0, memcmp(b, want, sizeof b));
    // The get helpers read the same bytes back to the original values, so put and get agree on
    // byte order.
    EXPECT_EQ(zeip_get16(b), 0x1234);
    EXPECT_EQ(zeip_get32(b + 2), 0x89ABCDEFu);
}

} // namespace
