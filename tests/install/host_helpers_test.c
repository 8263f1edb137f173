/* The public header's call and text helpers, compiled as strict C99 and
 * linked with the library as a C host is: each helper must put its length
 * word and text at the block offsets the commands read them from, and
 * zeip_call must set the code, run the block and answer its result. */
#include <zeip/zeip.h>

#include <stdio.h>
#include <string.h>

static int bad;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("host_helpers_test: %s\n", what);
        bad = 1;
    }
}

int main(void)
{
    static unsigned char b[ZEIP_BLOCK_SIZE];
    char out[64];

    /* 120: name length at block offset 16, the name from 18. */
    memset(b, 0, sizeof b);
    check(zeip_tcp_open_name_set(ZEIP_RECORD(b, zeip_tcp_open_name), "localhost") == 9, "120: length");
    check(b[16] == 0 && b[17] == 9 && memcmp(b + 18, "localhost", 9) == 0, "120: name not at 16/18");
    /* 121 and 122: the address text after a length word at 8 and 12. */
    memset(b, 0, sizeof b);
    zeip_tcp_listen_address_set(ZEIP_RECORD(b, zeip_tcp_listen_address), "::1");
    check(b[9] == 3 && memcmp(b + 10, "::1", 3) == 0, "121: address not at 8/10");
    memset(b, 0, sizeof b);
    zeip_udp_open_address_set(ZEIP_RECORD(b, zeip_udp_open_address), "::");
    check(b[13] == 2 && memcmp(b + 14, "::", 2) == 0, "122: address not at 12/14");
    /* 124: the name after its length at 8; the answer comes back there. */
    memset(b, 0, sizeof b);
    zeip_resolve_set(ZEIP_RECORD(b, zeip_resolve), "a.example");
    check(b[9] == 9 && memcmp(b + 10, "a.example", 9) == 0, "124: name not at 8/10");
    b[9] = 3;
    zeip_resolve_answer(ZEIP_RECORD(b, zeip_resolve), out, sizeof out);
    check(strcmp(out, "a.e") == 0, "124: answer text");
    /* 130: four lengths at 8 to 15, the paths one after the other from 16. */
    memset(b, 0, sizeof b);
    check(zeip_tls_context_set(ZEIP_RECORD(b, zeip_tls_context), "ca", NULL, "cert", "k") == 7, "130: total");
    check(b[9] == 2 && b[11] == 0 && b[13] == 4 && b[15] == 1, "130: lengths not at 8 to 15");
    check(memcmp(b + 16, "cacertk", 7) == 0, "130: paths not from 16");
    /* A text longer than its field is refused and writes nothing. */
    {
        static char longer[2000];
        memset(longer, 'x', sizeof longer - 1);
        check(zeip_tls_start_set(ZEIP_RECORD(b, zeip_tls_start), longer) == -1, "132: too long accepted");
        check(zeip_tls_context_set(ZEIP_RECORD(b, zeip_tls_context), longer, NULL, NULL, NULL) == -1 && b[9] == 0,
              "130: too long accepted");
    }
    /* 132: the name after its length at 10. */
    memset(b, 0, sizeof b);
    zeip_tls_start_set(ZEIP_RECORD(b, zeip_tls_start), "h");
    check(b[11] == 1 && b[12] == 'h', "132: name not at 10/12");
    /* 133: subject then issuer after their lengths at 92 and 94. */
    memset(b, 0, sizeof b);
    b[93] = 2;
    b[95] = 3;
    memcpy(b + 96, "S1IS2", 5);
    zeip_tls_status_subject(ZEIP_RECORD(b, zeip_tls_status), out, sizeof out);
    check(strcmp(out, "S1") == 0, "133: subject");
    zeip_tls_status_issuer(ZEIP_RECORD(b, zeip_tls_status), out, sizeof out);
    check(strcmp(out, "IS2") == 0, "133: issuer");
    /* 123: NUL-padded texts at 16 and 62; one cut to the caller's room. */
    memset(b, 0, sizeof b);
    memcpy(b + 16, "127.0.0.1", 9);
    memcpy(b + 62, "::1", 3);
    zeip_port_addresses_local(ZEIP_RECORD(b, zeip_port_addresses), out, 4);
    check(strcmp(out, "127") == 0, "123: local address cut");
    zeip_port_addresses_peer(ZEIP_RECORD(b, zeip_port_addresses), out, sizeof out);
    check(strcmp(out, "::1") == 0, "123: peer address");

    /* zeip_call: the code set again on every call. */
    memset(b, 0, sizeof b);
    check(zeip_call(b, sizeof b, ZEIP_CMD_GET_VERSION) == 1 && zeip_done(b), "110 through zeip_call");
    check(strncmp((const char *)ZEIP_RECORD(b, zeip_get_version)->ver, "2.0.0.", 6) == 0, "110: version text");
    check(zeip_call(b, sizeof b, ZEIP_CMD_GET_VERSION) == 1, "110 sent again");
    check(zeip_call(b, sizeof b, 2) == ZEIP_RESULT_REFUSED, "an unknown code is not refused");
    puts(bad ? "host_helpers_test: FAILED" : "host_helpers_test: ok");
    return bad;
}
