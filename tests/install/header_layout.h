/* Every record size and field offset of the public header that a host
 * relies on, listed once for the C and the C++ side of the layout test. */
#ifndef ZEIP_TEST_HEADER_LAYOUT_H
#define ZEIP_TEST_HEADER_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One measured number of the public header: name labels a record size or a field offset, and value
   holds what the compiler gave for it, so the C and the C++ side can be compared entry by entry. */
struct zeip_layout_entry {
    const char *name;
    /* size_t holds sizeof and offsetof results as they are. */
    size_t value;
};

/* Measured by the C compiler; ends with a null name. */
extern const struct zeip_layout_entry zeip_c_layout[];

#ifdef __cplusplus
}
#endif

/* ZEIP_SIZE(record) and ZEIP_LAYOUT(record, field), in a fixed order. */
#define ZEIP_LAYOUT_TABLE                                                                          \
    ZEIP_SIZE(zeip_header)                                                                         \
    ZEIP_LAYOUT(zeip_header, result)                                                               \
    ZEIP_SIZE(zeip_config)                                                                         \
    ZEIP_LAYOUT(zeip_config, no_ports)                                                             \
    ZEIP_LAYOUT(zeip_config, pss)                                                                  \
    ZEIP_LAYOUT(zeip_config, retry_cnt)                                                            \
    ZEIP_LAYOUT(zeip_config, pkt_rcvd_bad)                                                         \
    ZEIP_LAYOUT(zeip_config, avail_ports)                                                          \
    ZEIP_LAYOUT(zeip_config, avail_bufs)                                                           \
    ZEIP_SIZE(zeip_version)                                                                        \
    ZEIP_SIZE(zeip_get_version)                                                                    \
    ZEIP_SIZE(zeip_port_alloc)                                                                     \
    ZEIP_LAYOUT(zeip_port_alloc, owner_no)                                                         \
    ZEIP_SIZE(zeip_port_ref)                                                                       \
    ZEIP_SIZE(zeip_port_status)                                                                    \
    ZEIP_LAYOUT(zeip_port_status, type)                                                            \
    ZEIP_LAYOUT(zeip_port_status, error)                                                           \
    ZEIP_LAYOUT(zeip_port_status, owner_no)                                                        \
    ZEIP_LAYOUT(zeip_port_status, state)                                                           \
    ZEIP_LAYOUT(zeip_port_status, remote_ip)                                                       \
    ZEIP_LAYOUT(zeip_port_status, remote_port)                                                     \
    ZEIP_LAYOUT(zeip_port_status, local_ip)                                                        \
    ZEIP_LAYOUT(zeip_port_status, local_port)                                                      \
    ZEIP_LAYOUT(zeip_port_status, packet_retry_cnt)                                                \
    ZEIP_SIZE(zeip_port_read)                                                                      \
    ZEIP_LAYOUT(zeip_port_read, buf)                                                               \
    ZEIP_SIZE(zeip_port_write)                                                                     \
    ZEIP_LAYOUT(zeip_port_write, len)                                                              \
    ZEIP_LAYOUT(zeip_port_write, buf)                                                              \
    ZEIP_SIZE(zeip_get_buf_addr)                                                                   \
    ZEIP_LAYOUT(zeip_get_buf_addr, buf_addr)                                                       \
    ZEIP_SIZE(zeip_tcp_read)                                                                       \
    ZEIP_LAYOUT(zeip_tcp_read, buf)                                                                \
    ZEIP_SIZE(zeip_tcp_listen)                                                                     \
    ZEIP_LAYOUT(zeip_tcp_listen, local_port)                                                       \
    ZEIP_LAYOUT(zeip_tcp_listen, owner_no)                                                         \
    ZEIP_SIZE(zeip_udp_open)                                                                       \
    ZEIP_LAYOUT(zeip_udp_open, owner_no)                                                           \
    ZEIP_SIZE(zeip_udp_header)                                                                     \
    ZEIP_LAYOUT(zeip_udp_header, port)                                                             \
    ZEIP_SIZE(zeip_tcp_open)                                                                       \
    ZEIP_LAYOUT(zeip_tcp_open, remote_ip)                                                          \
    ZEIP_LAYOUT(zeip_tcp_open, remote_port)                                                        \
    ZEIP_LAYOUT(zeip_tcp_open, owner_no)                                                           \
    ZEIP_SIZE(zeip_arm_reports)                                                                    \
    ZEIP_LAYOUT(zeip_arm_reports, flags)                                                           \
    ZEIP_SIZE(zeip_event)                                                                          \
    ZEIP_LAYOUT(zeip_event, p_no)                                                                  \
    ZEIP_LAYOUT(zeip_event, msg)                                                                   \
    ZEIP_LAYOUT(zeip_event, type)                                                                  \
    ZEIP_LAYOUT(zeip_event, state)                                                                 \
    ZEIP_SIZE(zeip_event_add)                                                                      \
    ZEIP_LAYOUT(zeip_event_add, p_no)                                                              \
    ZEIP_LAYOUT(zeip_event_add, msg)                                                               \
    ZEIP_SIZE(zeip_event_delete)                                                                   \
    ZEIP_LAYOUT(zeip_event_delete, msg)                                                            \
    ZEIP_SIZE(zeip_inactivity_timers)                                                              \
    ZEIP_LAYOUT(zeip_inactivity_timers, msg)                                                       \
    ZEIP_LAYOUT(zeip_inactivity_timers, delay)                                                     \
    ZEIP_SIZE(zeip_msg_write)                                                                      \
    ZEIP_SIZE(zeip_msg_read)                                                                       \
    ZEIP_SIZE(zeip_state_update)                                                                   \
    ZEIP_LAYOUT(zeip_state_update, p_no)                                                           \
    ZEIP_LAYOUT(zeip_state_update, desc)                                                           \
    ZEIP_SIZE(zeip_state_remove)                                                                   \
    ZEIP_SIZE(zeip_state_get)                                                                      \
    ZEIP_LAYOUT(zeip_state_get, time)                                                              \
    ZEIP_LAYOUT(zeip_state_get, timeout)                                                           \
    ZEIP_LAYOUT(zeip_state_get, desc)                                                              \
    ZEIP_SIZE(zeip_state_check)                                                                    \
    ZEIP_LAYOUT(zeip_state_check, cur_time)                                                        \
    ZEIP_LAYOUT(zeip_state_check, desc)                                                            \
    ZEIP_SIZE(zeip_replace_string)                                                                 \
    ZEIP_LAYOUT(zeip_replace_string, text_len)                                                     \
    ZEIP_LAYOUT(zeip_replace_string, room)                                                         \
    ZEIP_LAYOUT(zeip_replace_string, str)                                                          \
    ZEIP_SIZE(zeip_des_set_key)                                                                    \
    ZEIP_LAYOUT(zeip_des_set_key, key)                                                             \
    ZEIP_SIZE(zeip_des_text)                                                                       \
    ZEIP_SIZE(zeip_file_handle)                                                                    \
    ZEIP_LAYOUT(zeip_file_handle, buf)                                                             \
    ZEIP_SIZE(zeip_file_write)                                                                     \
    ZEIP_LAYOUT(zeip_file_write, len)                                                              \
    ZEIP_LAYOUT(zeip_file_write, buf)                                                              \
    ZEIP_SIZE(zeip_tcp_open_name)                                                                  \
    ZEIP_LAYOUT(zeip_tcp_open_name, timeout)                                                       \
    ZEIP_LAYOUT(zeip_tcp_open_name, tls_context)                                                   \
    ZEIP_LAYOUT(zeip_tcp_open_name, family)                                                        \
    ZEIP_LAYOUT(zeip_tcp_open_name, name_len)                                                      \
    ZEIP_LAYOUT(zeip_tcp_open_name, name)                                                          \
    ZEIP_SIZE(zeip_tcp_listen_address)                                                             \
    ZEIP_LAYOUT(zeip_tcp_listen_address, addr_len)                                                 \
    ZEIP_LAYOUT(zeip_tcp_listen_address, addr)                                                     \
    ZEIP_SIZE(zeip_udp_open_address)                                                               \
    ZEIP_LAYOUT(zeip_udp_open_address, owner_no)                                                   \
    ZEIP_LAYOUT(zeip_udp_open_address, addr)                                                       \
    ZEIP_SIZE(zeip_udp_header6)                                                                    \
    ZEIP_LAYOUT(zeip_udp_header6, family)                                                          \
    ZEIP_LAYOUT(zeip_udp_header6, port)                                                            \
    ZEIP_LAYOUT(zeip_udp_header6, addr)                                                            \
    ZEIP_LAYOUT(zeip_udp_header6, scope_id)                                                        \
    ZEIP_SIZE(zeip_port_addresses)                                                                 \
    ZEIP_LAYOUT(zeip_port_addresses, family)                                                       \
    ZEIP_LAYOUT(zeip_port_addresses, state)                                                        \
    ZEIP_LAYOUT(zeip_port_addresses, local_port)                                                   \
    ZEIP_LAYOUT(zeip_port_addresses, peer_port)                                                    \
    ZEIP_LAYOUT(zeip_port_addresses, local_addr)                                                   \
    ZEIP_LAYOUT(zeip_port_addresses, peer_addr)                                                    \
    ZEIP_SIZE(zeip_resolve)                                                                        \
    ZEIP_LAYOUT(zeip_resolve, family)                                                              \
    ZEIP_LAYOUT(zeip_resolve, name_len)                                                            \
    ZEIP_LAYOUT(zeip_resolve, name)                                                                \
    ZEIP_SIZE(zeip_port_row)                                                                       \
    ZEIP_LAYOUT(zeip_port_row, owner_no)                                                           \
    ZEIP_LAYOUT(zeip_port_row, state)                                                              \
    ZEIP_LAYOUT(zeip_port_row, error)                                                              \
    ZEIP_LAYOUT(zeip_port_row, armed)                                                              \
    ZEIP_LAYOUT(zeip_port_row, local_port)                                                         \
    ZEIP_LAYOUT(zeip_port_row, peer_port)                                                          \
    ZEIP_LAYOUT(zeip_port_row, in_bytes)                                                           \
    ZEIP_LAYOUT(zeip_port_row, out_bytes)                                                          \
    ZEIP_LAYOUT(zeip_port_row, timer_msg)                                                          \
    ZEIP_LAYOUT(zeip_port_row, timer_left)                                                         \
    ZEIP_LAYOUT(zeip_port_row, transport)                                                          \
    ZEIP_LAYOUT(zeip_port_row, tls_protocol)                                                       \
    ZEIP_LAYOUT(zeip_port_row, local_addr)                                                         \
    ZEIP_LAYOUT(zeip_port_row, peer_addr)                                                          \
    ZEIP_LAYOUT(zeip_port_list, count)                                                             \
    ZEIP_LAYOUT(zeip_port_list, next)                                                              \
    ZEIP_LAYOUT(zeip_port_list, row_size)                                                          \
    ZEIP_LAYOUT(zeip_port_list, rows)                                                              \
    ZEIP_SIZE(zeip_port_list)                                                                      \
    ZEIP_SIZE(zeip_tls_context)                                                                    \
    ZEIP_LAYOUT(zeip_tls_context, flags)                                                           \
    ZEIP_LAYOUT(zeip_tls_context, key_len)                                                         \
    ZEIP_LAYOUT(zeip_tls_context, texts)                                                           \
    ZEIP_SIZE(zeip_tls_context_free)                                                               \
    ZEIP_SIZE(zeip_tls_start)                                                                      \
    ZEIP_LAYOUT(zeip_tls_start, flags)                                                             \
    ZEIP_LAYOUT(zeip_tls_start, name)                                                              \
    ZEIP_SIZE(zeip_tls_status)                                                                     \
    ZEIP_LAYOUT(zeip_tls_status, verify)                                                           \
    ZEIP_LAYOUT(zeip_tls_status, protocol)                                                         \
    ZEIP_LAYOUT(zeip_tls_status, cipher)                                                           \
    ZEIP_LAYOUT(zeip_tls_status, subject_len)                                                      \
    ZEIP_LAYOUT(zeip_tls_status, texts)

#endif
