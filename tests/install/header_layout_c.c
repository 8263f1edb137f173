/* The public headers compiled as C99: the sizes and offsets of the records
 * as a C compiler lays them out, for header_layout_test to compare. */
#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

#include <stddef.h>

#include "header_layout.h"

#define ZEIP_LAYOUT(t, f) {#t "." #f, offsetof(struct t, f)},
#define ZEIP_SIZE(t) {#t, sizeof(struct t)},

const struct zeip_layout_entry zeip_c_layout[] = {ZEIP_LAYOUT_TABLE{0, 0}};
