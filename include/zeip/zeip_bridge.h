/* zeip_bridge.h: the bridge client library libzeipqmd.so, through which a
 * host that cannot load libzeip.so into its own processes sends command
 * blocks, as hex-word text, to the bridge server zeipqms.
 *
 * Every text is zero-terminated. An instance name nm selects one server and
 * its shared objects.
 * `res` receives a message text (empty on success) of at most 255 bytes and
 * its terminating zero; a message that names a long command line is cut
 * there. ZEIP_BRIDGE_RES_SIZE bytes are plenty.
 *
 * Usable from C99 and C++.
 */
#ifndef ZEIP_ZEIP_BRIDGE_H
#define ZEIP_ZEIP_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEIP_BRIDGE_RES_SIZE 1024

/* Opens this process's access to the server of instance nm. A call opens it
 * by itself, so this is optional. */
void ZeipInit(const char *nm, char *res);
/* Closes this process's access again. */
void ZeipTerm(char *res);
/* Starts the server for instance nm with the command line ExePath (program
 * path first, then the instance name), unless it already runs. Words are
 * separated by spaces; double quotes group them. */
void ZeipStart(const char *nm, const char *ExePath, char *res);
/* Asks the server of instance nm to stop; it notices within 200 ms. */
void ZeipStop(const char *nm, char *res);
/* Sends the hex-word command text p (as for PxEntryTbl slot 1 of the core
 * library) to the server of instance nm and waits for the answer, which
 * comes back in p. A call that fails answers -1 (FFFF) as the block's
 * result and writes a line to the error file. */
int32_t ZeipCall(const char *nm, char *p);

#ifdef __cplusplus
}
#endif

#endif /* ZEIP_ZEIP_BRIDGE_H */
