/* A bridge host written in C: it starts the bridge server given on the
 * command line for a fresh instance (ZeipStart), sends get-version (110) as
 * hex-word text through ZeipCall, and stops the server (ZeipStop). The
 * server answers only if it found the core library where it looks for it,
 * zeip_d/libzeip.so beside itself.
 *
 *   bridge_host path/to/zeipqms instance
 */
#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    char res[ZEIP_BRIDGE_RES_SIZE] = "";
    char cmdline[4096];
    /* The all-hex layout: "00", then the block (code 110, result 0, and a
     * 16-byte record) as hex pairs. */
    char text[128] = "00006E0000";
    int bad;

    if (argc < 3) {
        fprintf(stderr, "usage: bridge_host path/to/zeipqms instance\n");
        return 2;
    }
    snprintf(cmdline, sizeof cmdline, "\"%s\" %s", argv[1], argv[2]);
    memset(text + strlen(text), '0', 32);
    ZeipStart(argv[2], cmdline, res);
    if (res[0])
        fprintf(stderr, "bridge_host: ZeipStart: %s\n", res);
    ZeipCall(argv[2], text);
    printf("bridge_host: %s\n", text);
    /* Done marker, result 1, then "2.0.0." as hex. */
    bad = strncmp(text, "0080E10001322E302E302E", 22) != 0;
    ZeipStop(argv[2], res);
    ZeipTerm(res);
    puts(bad ? "bridge_host: FAILED" : "bridge_host: ok");
    return bad;
}
