/* A host written in C, built against an installed prefix through
 * pkg-config: it sends get-version (110) and configuration (1) through
 * UVNTEP and prints the answers; it exits non-zero when an answer is not
 * what a host relies on. */
#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

#include <stdio.h>
#include <string.h>

static int check(int ok, const char *what)
{
    if (!ok)
        fprintf(stderr, "c_host: %s\n", what);
    return ok ? 0 : 1;
}

static int done(const unsigned char *b)
{
    return b[0] == ZEIP_DONE_MARKER_0 && b[1] == ZEIP_DONE_MARKER_1;
}

int main(void)
{
    unsigned char b[ZEIP_BLOCK_SIZE];
    const struct zeip_header *h = (const struct zeip_header *)b;
    const struct zeip_get_version *ver = (const struct zeip_get_version *)(b + ZEIP_HEADER_SIZE);
    const struct zeip_config *cfg = (const struct zeip_config *)(b + ZEIP_HEADER_SIZE);
    int bad = 0;

    memset(b, 0, sizeof b);
    zeip_put16(b, ZEIP_CMD_GET_VERSION);
    UVNTEP((int32_t)sizeof b, b);
    bad |= check(done(b), "get-version: no done marker");
    bad |= check(zeip_get16(h->result) == 1, "get-version: result is not 1");
    bad |= check(memchr(ver->ver, 0, sizeof ver->ver) != NULL, "get-version: text not terminated");
    printf("get-version: result %u, \"%.16s\"\n", zeip_get16(h->result), (const char *)ver->ver);
    bad |= check(strncmp((const char *)ver->ver, "2.0.0.", 6) == 0, "get-version: not 2.0.0.x");

    memset(b, 0, sizeof b);
    zeip_put16(b, ZEIP_CMD_CONFIG);
    UVNTEP((int32_t)sizeof b, b);
    bad |= check(done(b), "config: no done marker");
    printf("config: result %u, ports %u from %u, %lu free\n", zeip_get16(h->result), zeip_get16(cfg->no_ports),
           zeip_get16(cfg->p_no_start), (unsigned long)zeip_get32(cfg->avail_ports));
    bad |= check(zeip_get16(h->result) != ZEIP_RESULT_REFUSED, "config: refused");
    bad |= check(zeip_get16(cfg->no_ports) > 0, "config: no ports");
    bad |= check(zeip_get32(cfg->avail_ports) > 0, "config: no free port");

    /* An unknown command is refused with the named result word. */
    memset(b, 0, sizeof b);
    zeip_put16(b, 2);
    UVNTEP((int32_t)sizeof b, b);
    bad |= check(done(b) && zeip_get16(h->result) == ZEIP_RESULT_REFUSED, "command 2: not refused");

    bad |= check(PxEntryTbl[ZEIP_PX_HEX_SLOT] != NULL, "no hex-word entry in slot 1");
    puts(bad ? "c_host: FAILED" : "c_host: ok");
    return bad;
}
