/* A TCP client in plain C, linked with -lzeip (pkg-config zeip): it opens a
 * connection by host name (120), waits until it is up (65, 66), sends a
 * line (14), reads the echo back (55) and closes (56, 4). A connection that
 * fails is told by the port error word of 123.
 *
 *   tcp_client host port [text]
 */
#include <zeip/zeip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every record below is laid over this one block through ZEIP_RECORD, so each call overwrites the
   last call's answer, and any field must be read before the next call. */
static unsigned char b[ZEIP_BLOCK_SIZE];

static uint16_t on_port(uint16_t code, uint16_t pno)
{
    /* Zeroing first leaves every field the caller does not set at 0 in the record. */
    memset(b, 0, sizeof b);
    zeip_put16(ZEIP_RECORD(b, zeip_port_ref)->p_no, pno);
    return zeip_call(b, sizeof b, code);
}

static void arm(uint16_t pno, uint16_t flags)
{
    /* Reports come only for the flags armed here, so a port is armed before each wait on it. */
    struct zeip_arm_reports *r = ZEIP_RECORD(b, zeip_arm_reports);
    memset(b, 0, sizeof b);
    zeip_put16(r->p_no, pno);
    zeip_put16(r->flags, flags);
    zeip_call(b, sizeof b, ZEIP_CMD_ARM_REPORTS);
}

/* Waits (66, up to 10 seconds a call, three calls) for a report of port
 * pno and answers its state, or 0 when none came. */
static uint16_t wait_for(uint16_t pno)
{
    struct zeip_event *ev = ZEIP_RECORD(b, zeip_event);
    int tries;
    for (tries = 0; tries < 3; tries++) {
        memset(b, 0, sizeof b);
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        /* A result of 1 counts as a report; a report for another port, or none within a call, uses
           up one of the three tries. */
        if (zeip_call(b, sizeof b, ZEIP_CMD_EVENT_WAIT) == 1 && zeip_get32(ev->p_no) == pno)
            return zeip_get16(ev->state);
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *host = argc > 1 ? argv[1] : "localhost";
    const int port = argc > 2 ? atoi(argv[2]) : 7;
    const char *text = argc > 3 ? argv[3] : "hello from a C host\n";
    const size_t len = strlen(text);
    /* These three pointers alias the same block as every other record, so each use starts with a
       memset and fills only its own fields. */
    struct zeip_tcp_open_name *open = ZEIP_RECORD(b, zeip_tcp_open_name);
    struct zeip_port_write *wr = ZEIP_RECORD(b, zeip_port_write);
    struct zeip_tcp_read *rd = ZEIP_RECORD(b, zeip_tcp_read);
    char echo[2048];
    size_t got = 0;
    uint16_t pno, state, result;

    /* The text has to fit one write record and the echo buffer, which keeps one byte for the
       terminating zero. */
    if (port < 1 || port > 65535 || len > 1900) {
        fprintf(stderr, "usage: tcp_client host port [text of at most 1900 bytes]\n");
        return 2;
    }
    memset(b, 0, sizeof b);
    zeip_put16(open->remote_port, (uint16_t)port);
    zeip_put16(open->timeout, 5);
    if (zeip_tcp_open_name_set(open, host) < 0) {
        fprintf(stderr, "tcp_client: host name too long\n");
        return 2;
    }
    pno = zeip_call(b, sizeof b, ZEIP_CMD_TCP_OPEN_NAME);
    /* Results of 4096 or more, which include every negative int16_t result, are refusals; anything
       lower is the new port number. */
    if (pno >= 4096) {
        fprintf(stderr, "tcp_client: 120 refused: %s (result %d)\n", zeip_result_text((int16_t)pno), (int16_t)pno);
        return 1;
    }
    printf("port %u connecting to %s port %d\n", pno, host, port);

    /* Both flags are armed so that a refused or dropped connection ends the wait as well as a
       successful one. */
    arm(pno, ZEIP_QF_CONNECTED | ZEIP_QF_CLOSED);
    state = wait_for(pno);
    if (state != ZEIP_STATE_ESTABLISHED) {
        struct zeip_port_addresses *a = ZEIP_RECORD(b, zeip_port_addresses);
        /* The address record is read again after the connection fails, so its error word explains
           why the port never reached the established state. */
        on_port(ZEIP_CMD_PORT_ADDRESSES, pno);
        fprintf(stderr, "tcp_client: not connected: %s (state %u, port error %u)\n",
                zeip_port_error_text(zeip_get16(a->error)), state, zeip_get16(a->error));
        /* The port is released on failure too, since the open already took it. */
        on_port(ZEIP_CMD_PORT_RELEASE, pno);
        return 1;
    }
    {
        struct zeip_port_addresses *a = ZEIP_RECORD(b, zeip_port_addresses);
        char peer[64];
        on_port(ZEIP_CMD_PORT_ADDRESSES, pno);
        zeip_port_addresses_peer(a, peer, sizeof peer);
        printf("connected to %s port %u over IPv%u\n", peer, zeip_get16(a->peer_port), a->family);
    }

    memset(b, 0, sizeof b);
    zeip_put16(wr->p_no, pno);
    zeip_put16(wr->len, (uint16_t)len);
    memcpy(wr->buf, text, len);
    result = zeip_call(b, sizeof b, ZEIP_CMD_WRITE);
    /* A write counts only if it takes the whole text; a short count or an error is handled the
       same way. */
    if (result != len) {
        fprintf(stderr, "tcp_client: write refused: %s (result %d)\n", zeip_result_text((int16_t)result),
                (int16_t)result);
        return 1;
    }

    while (got < len) {
        uint16_t n;
        arm(pno, ZEIP_QF_INPUT | ZEIP_QF_CLOSED);
        state = wait_for(pno);
        memset(b, 0, sizeof b);
        zeip_put16(rd->p_no, pno);
        /* Leaves room for the zero written at the end: with 10 bytes already read, at most 2048 -
           1 - 10 = 2037 more are asked for. */
        zeip_put16(rd->max_len, (uint16_t)(sizeof echo - 1 - got));
        n = zeip_call(b, sizeof b, ZEIP_CMD_TCP_READ);
        if (n >= 4096)
            break;
        memcpy(echo + got, rd->buf, n);
        got += n;
        /* Zero bytes from a port no longer established means the peer has closed, so nothing more
           can arrive. */
        if (n == 0 && state != ZEIP_STATE_ESTABLISHED)
            break;
    }
    echo[got] = 0;
    printf("echoed: %s", echo);
    if (got == 0 || echo[got - 1] != '\n')
        printf("\n");

    /* Close and then release, the same order the server follows. */
    on_port(ZEIP_CMD_TCP_CLOSE, pno);
    on_port(ZEIP_CMD_PORT_RELEASE, pno);
    /* Succeeds only when every byte came back unchanged. */
    return got == len && memcmp(echo, text, len) == 0 ? 0 : 1;
}
