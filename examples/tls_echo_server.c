/* A TLS echo server in plain C, linked with -lzeip (pkg-config zeip): a
 * server context from a certificate and key (130), a listening port on
 * 127.0.0.1 (121) whose connections handshake before they are handed out
 * (132), then connections taken (59), read (55), echoed (14) and closed
 * (56, 4), all driven by reports (65, 66).
 *
 *   tls_echo_server cert.pem key.pem [connections]
 *
 * It prints "listening on port N" and ends after serving `connections`
 * connections (default 1).
 */
#include <zeip/zeip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char b[ZEIP_BLOCK_SIZE];

static uint16_t on_port(uint16_t code, uint16_t pno)
{
    memset(b, 0, sizeof b);
    zeip_put16(ZEIP_RECORD(b, zeip_port_ref)->p_no, pno);
    return zeip_call(b, sizeof b, code);
}

static void arm(uint16_t pno, uint16_t flags)
{
    struct zeip_arm_reports *r = ZEIP_RECORD(b, zeip_arm_reports);
    memset(b, 0, sizeof b);
    zeip_put16(r->p_no, pno);
    zeip_put16(r->flags, flags);
    zeip_call(b, sizeof b, ZEIP_CMD_ARM_REPORTS);
}

int main(int argc, char **argv)
{
    struct zeip_tls_context *ctx = ZEIP_RECORD(b, zeip_tls_context);
    struct zeip_tcp_listen_address *la = ZEIP_RECORD(b, zeip_tcp_listen_address);
    struct zeip_port_addresses *pa = ZEIP_RECORD(b, zeip_port_addresses);
    struct zeip_tls_start *ts = ZEIP_RECORD(b, zeip_tls_start);
    struct zeip_tls_status *st = ZEIP_RECORD(b, zeip_tls_status);
    struct zeip_event *ev = ZEIP_RECORD(b, zeip_event);
    struct zeip_tcp_read *rd = ZEIP_RECORD(b, zeip_tcp_read);
    static unsigned char data[2048];
    const int wanted = argc > 3 ? atoi(argv[3]) : 1;
    uint16_t cx, lp, r;
    int served = 0, idle = 0;

    if (argc < 3) {
        fprintf(stderr, "usage: tls_echo_server cert.pem key.pem [connections]\n");
        return 2;
    }
    memset(b, 0, sizeof b);
    zeip_put16(ctx->flags, ZEIP_TLS_SERVER);
    if (zeip_tls_context_set(ctx, NULL, NULL, argv[1], argv[2]) < 0) {
        fprintf(stderr, "tls_echo_server: paths too long\n");
        return 2;
    }
    cx = zeip_call(b, sizeof b, ZEIP_CMD_TLS_CONTEXT);
    /* Only results from 1 to 64 are taken as a context number; 0 or anything larger is a refusal,
       printed as a signed result. */
    if (cx == 0 || cx > 64) {
        fprintf(stderr, "tls_echo_server: 130 refused: result %d (see zeip.log)\n", (int16_t)cx);
        return 1;
    }

    memset(b, 0, sizeof b);
    /* Only the address text is set; the port stays 0 in the zeroed record, so the port in use is
       read back afterwards. */
    zeip_tcp_listen_address_set(la, "127.0.0.1");
    lp = zeip_call(b, sizeof b, ZEIP_CMD_TCP_LISTEN_ADDRESS);
    if (lp >= 4096) {
        fprintf(stderr, "tls_echo_server: 121 refused: result %d\n", (int16_t)lp);
        return 1;
    }
    /* The context is attached to the listening port before any connection is accepted, so accepted
       connections come with their handshake already done. */
    memset(b, 0, sizeof b);
    zeip_put16(ts->p_no, lp);
    zeip_put16(ts->context, cx);
    r = zeip_call(b, sizeof b, ZEIP_CMD_TLS_START);
    if (r != 0) {
        fprintf(stderr, "tls_echo_server: 132 refused: result %d\n", (int16_t)r);
        return 1;
    }
    on_port(ZEIP_CMD_PORT_ADDRESSES, lp);
    printf("listening on port %u\n", zeip_get16(pa->local_port));
    fflush(stdout);
    /* The listener is armed for input; a report on it means connections are waiting to be
       accepted. */
    arm(lp, ZEIP_QF_INPUT);

    /* Stops after serving the requested number of connections, or after three report waits in a
       row come back empty. */
    while (served < wanted && idle < 3) {
        uint16_t p, state, n;
        memset(b, 0, sizeof b);
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        if (zeip_call(b, sizeof b, ZEIP_CMD_EVENT_WAIT) != 1) {
            idle++; /* 10 seconds without a report */
            continue;
        }
        idle = 0;
        p = (uint16_t)zeip_get32(ev->p_no);
        state = zeip_get16(ev->state);
        if (p == lp) {
            uint16_t c;
            /* Accepts until a refusal (a result of 4096 or more), so one report drains every
               waiting connection. */
            while ((c = on_port(ZEIP_CMD_TCP_ACCEPT, lp)) < 4096) {
                char proto[17], cipher[65];
                /* The status answer overwrites the block, so it is read into the local buffers
                   before the next arm call reuses the block. */
                on_port(ZEIP_CMD_TLS_STATUS, c);
                zeip_get_text(proto, sizeof proto, st->protocol, sizeof st->protocol);
                zeip_get_text(cipher, sizeof cipher, st->cipher, sizeof st->cipher);
                printf("connection on port %u: %s, %s\n", c, proto, cipher);
                arm(c, ZEIP_QF_INPUT);
            }
            /* A port is re-armed after each report it gives, so every branch below arms again the
               port it still expects to hear from. */
            arm(lp, ZEIP_QF_INPUT);
            continue;
        }
        /* A closed connection is released and counted, and only then does it count as served. */
        if (state == ZEIP_STATE_CLOSED) {
            on_port(ZEIP_CMD_PORT_RELEASE, p);
            printf("port %u closed and released\n", p);
            served++;
            continue;
        }
        memset(b, 0, sizeof b);
        zeip_put16(rd->p_no, p);
        zeip_put16(rd->max_len, sizeof data);
        n = zeip_call(b, sizeof b, ZEIP_CMD_TCP_READ);
        if (n > 0 && n < 4096) {
            struct zeip_port_write *wr = ZEIP_RECORD(b, zeip_port_write);
            /* Copied out because the write record overlays the same block as the read answer, and
               the memset would wipe it. */
            memcpy(data, rd->buf, n);
            memset(b, 0, sizeof b);
            zeip_put16(wr->p_no, p);
            zeip_put16(wr->len, n);
            memcpy(wr->buf, data, n);
            while (zeip_call(b, sizeof b, ZEIP_CMD_WRITE) == 0) /* no room yet: again */
                ;
            printf("echoed %u bytes on port %u\n", n, p);
            arm(p, ZEIP_QF_INPUT);
        } else if (state != ZEIP_STATE_ESTABLISHED) {
            on_port(ZEIP_CMD_TCP_CLOSE, p); /* sends close_notify after the echo */
            arm(p, ZEIP_QF_CLOSED);
        } else {
            /* Established but nothing to read yet, so the port is simply armed for input again. */
            arm(p, ZEIP_QF_INPUT);
        }
        fflush(stdout);
    }
    /* The listener and the TLS context are freed only after the loop, once no connection still
       uses them. */
    on_port(ZEIP_CMD_PORT_RELEASE, lp);
    memset(b, 0, sizeof b);
    zeip_put16(ZEIP_RECORD(b, zeip_tls_context_free)->context, cx);
    zeip_call(b, sizeof b, ZEIP_CMD_TLS_CONTEXT_FREE);
    printf("served %d connections\n", served);
    /* Fails when the loop ended on idle waits before enough connections were served. */
    return served == wanted ? 0 : 1;
}
