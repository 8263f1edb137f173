/* The texts of result and port error words, the failure test, the TLS
 * states and the version, as a C host linked with the library sees them:
 * compiled as strict C99 against the public header. */
#include <zeip/zeip.h>

#include <stdio.h>
#include <string.h>

/* Set by any failed check. main returns it, so it becomes the exit status. */
static int bad;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("word_texts_test: %s\n", what);
        bad = 1;
    }
}

/* One case pairs a word with the exact text its function must answer; the match is by strcmp, so
   the text must match to the byte. */
struct word_case {
    int32_t word;
    const char *text;
};

/* Words are checked both as the unsigned 16-bit value read from a block and as the sign-extended
   number. 0xFFE3 (65507) and -29 name the same failure, as do 0xFFE9 and -23. 65536 and -32769 lie
   outside 16 bits and must be unknown, so out-of-range words are not cut to 16 bits. 0x8000 and
   0xFFE2 (-30) are unknown as well. 4095 is the largest success listed. */
static const struct word_case results[] = {
    {0, "success"},
    {1, "success: a count, a port, handle or listing number, or 1"},
    {4095, "success: a count, a port, handle or listing number, or 1"},
    {ZEIP_RESULT_REFUSED, "refused: unknown command, a block too short for its record, data reaching past the "
                          "block, or an argument out of range"},
    {-1, "refused: unknown command, a block too short for its record, data reaching past the block, or an "
         "argument out of range"},
    {ZEIP_RESULT_NO_FREE_PORT, "no free port: every port is in use"},
    {-9, "no free handle: every file, listing or TLS context is in use"},
    {ZEIP_RESULT_BAD_PORT, "no such port, a port of the wrong kind or state, or its socket could not be set up"},
    {ZEIP_RESULT_CONNECT_REFUSED, "the connection could not be started"},
    {0xFFE3, "nothing waiting, a file or listing that cannot be opened, or the end of a listing"},
    {-29, "nothing waiting, a file or listing that cannot be opened, or the end of a listing"},
    {ZEIP_RESULT_BAD_NAME, "bad host name: empty, over 253 bytes, or with a control byte"},
    {ZEIP_RESULT_BAD_PORT_NUMBER, "bad remote port: outside 1 to 65535"},
    {ZEIP_RESULT_BAD_ADDRESS, "an address text that does not parse"},
    {ZEIP_RESULT_BAD_FAMILY, "bad address family: not 0 (any), 4 or 6"},
    {ZEIP_RESULT_NAME_UNKNOWN, "the name does not exist, or has no address of the family"},
    {ZEIP_RESULT_RESOLVER_FAILED, "the resolver failed or did not answer in time"},
    {ZEIP_RESULT_BAD_TLS_CONTEXT, "no such TLS context, or a context of the wrong role"},
    {0xFFE9, "a TLS file that cannot be loaded, or a key that does not match its certificate"},
    {ZEIP_RESULT_WRONG_STATE, "the port is not in a state where TLS can start"},
    /* Words the library never answers. */
    {-2, "unknown result word"},
    {0x8000, "unknown result word"},
    {0xFFE2, "unknown result word"},
    {65536, "unknown result word"},
    {-32769, "unknown result word"},
    {INT32_MIN, "unknown result word"},
};

/* Besides the named constants, this table checks numeric words near them. 7, 15 and 24 must be
   unknown, and so must 65539, which is 3 if cut to 16 bits, so a word is not reduced modulo 65536
   before lookup. */
static const struct word_case port_errors[] = {
    {ZEIP_PORT_ERROR_NONE, "no error"},
    {ZEIP_PORT_ERROR_NAME_UNKNOWN, "the name does not exist"},
    {ZEIP_PORT_ERROR_RESOLVER, "the resolver failed or did not answer in time"},
    {ZEIP_PORT_ERROR_REFUSED, "every address refused the connection or was unreachable"},
    {ZEIP_PORT_ERROR_TIMEOUT, "the connection attempt timed out"},
    {ZEIP_PORT_ERROR_RESET, "the connection was reset or aborted"},
    {ZEIP_PORT_ERROR_SOCKET, "the connection ended on a socket error (the log names it)"},
    {ZEIP_PORT_ERROR_TLS_HANDSHAKE, "TLS: the handshake failed (the peer ended the connection during it)"},
    {ZEIP_PORT_ERROR_TLS_UNTRUSTED, "TLS: the peer's certificate chain is not trusted"},
    {ZEIP_PORT_ERROR_TLS_EXPIRED, "TLS: the peer's certificate has expired or is not yet valid"},
    {ZEIP_PORT_ERROR_TLS_NAME, "TLS: the certificate does not match the name or address"},
    {ZEIP_PORT_ERROR_TLS_PROTOCOL, "TLS: no common protocol version or cipher, or a fatal alert from the peer"},
    {ZEIP_PORT_ERROR_TLS_NOT_TLS, "TLS: the peer does not speak TLS"},
    {ZEIP_PORT_ERROR_TLS_PEER_CERT, "TLS: a client certificate is missing or was rejected"},
    {ZEIP_PORT_ERROR_TLS_FAILED, "TLS: failed after the handshake (a bad record or one that does not authenticate)"},
    {10054, "the connection was reset by the peer"},
    {10060, "the connection timed out"},
    {10061, "the connection was refused"},
    {10065, "no route to host"},
    {10048, "address already in use"},
    /* Words the library never reports. */
    {7, "unknown port error word"},
    {15, "unknown port error word"},
    {24, "unknown port error word"},
    {10036, "unknown port error word"},
    {-1, "unknown port error word"},
    {65536 + 3, "unknown port error word"},
};

int main(void)
{
    size_t i;
    char want[32];
    static unsigned char b[ZEIP_BLOCK_SIZE];

    /* A null text counts as a failure and is printed as "(null)" instead of being passed to
       strcmp. */
    for (i = 0; i < sizeof results / sizeof results[0]; i++) {
        const char *t = zeip_result_text(results[i].word);
        if (!t || strcmp(t, results[i].text) != 0) {
            printf("word_texts_test: result %ld: \"%s\"\n", (long)results[i].word, t ? t : "(null)");
            bad = 1;
        }
    }
    for (i = 0; i < sizeof port_errors / sizeof port_errors[0]; i++) {
        const char *t = zeip_port_error_text(port_errors[i].word);
        if (!t || strcmp(t, port_errors[i].text) != 0) {
            printf("word_texts_test: port error %ld: \"%s\"\n", (long)port_errors[i].word, t ? t : "(null)");
            bad = 1;
        }
    }

    /* A failure, read from the block or sign-extended; a count is none. */
    check(ZEIP_IS_ERROR(0xFFE3) && ZEIP_IS_ERROR(-1) && ZEIP_IS_ERROR(ZEIP_RESULT_WRONG_STATE), "an error word");
    /* This agrees with the result table: the unsigned and the negative form of a failure both test
       as errors, while 16000, a count, does not. */
    check(!ZEIP_IS_ERROR(0) && !ZEIP_IS_ERROR(1) && !ZEIP_IS_ERROR(16000), "a count taken for an error");

    /* A command that fails answers a word that names its failure. */
    memset(b, 0, sizeof b);
    /* The port number goes at block offset 4, the record's p_no field. 5000 is a number the test
       expects release to refuse. */
    zeip_put16(ZEIP_RECORD(b, zeip_port_ref)->p_no, 5000);
    {
        /* r holds the unsigned 16-bit form, so the check below compares texts rather than words.
           That way it holds whichever form ZEIP_RESULT_BAD_PORT takes. */
        uint16_t r = zeip_call(b, ZEIP_BLOCK_SIZE, ZEIP_CMD_PORT_RELEASE);
        check(ZEIP_IS_ERROR(r), "release of port 5000 succeeded");
        check(strcmp(zeip_result_text(r), zeip_result_text(ZEIP_RESULT_BAD_PORT)) == 0, "release of 5000: text");
    }

    /* 133's states, as the command reference numbers them. */
    check(ZEIP_TLS_STATE_NONE == 0 && ZEIP_TLS_STATE_HANDSHAKING == 1 && ZEIP_TLS_STATE_ESTABLISHED == 2 &&
              ZEIP_TLS_STATE_ENDED == 3,
          "TLS states");

    /* The version: its parts, what command 110 answers before its build
     * number, and the version the build gave the library files. */
    sprintf(want, "%d.%d.%d", ZEIP_VERSION_MAJOR, ZEIP_VERSION_MINOR, ZEIP_VERSION_PATCH);
    /* ZEIP_VERSION must be exactly MAJOR.MINOR.PATCH, with no suffix. */
    check(strcmp(want, ZEIP_VERSION) == 0, "ZEIP_VERSION against its parts");
    /* ZEIP_BUILD_VERSION must equal the header's ZEIP_VERSION. */
    check(strcmp(ZEIP_BUILD_VERSION, ZEIP_VERSION) == 0, "ZEIP_VERSION against the build's version");
    /* The block is cleared again because the release above left its port number and result in it. */
    memset(b, 0, sizeof b);
    check(zeip_call(b, ZEIP_BLOCK_SIZE, ZEIP_CMD_GET_VERSION) == 1, "110: result");
    /* The trailing dot makes the prefix match exact. Without it, a want of "2.0.1" would also
       match an answer of "2.0.10.x". */
    strcat(want, ".");
    check(strncmp((const char *)ZEIP_RECORD(b, zeip_get_version)->ver, want, strlen(want)) == 0,
          "110 answers another version");

    /* The ok line is printed only when no check failed; the failures were printed as they
       happened. */
    if (!bad)
        printf("word_texts_test: ok\n");
    return bad;
}
