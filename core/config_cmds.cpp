// Configuration and version: the port table's size and free count, the
// library's version in the two forms hosts ask for, and reinitialisation.
#include "core/library.h"
#include "core/service_cmds.h"

#include "common/port_table.h"

#include <cstring>

uint16_t CmdConfig(ConfigRecord *c)
{
    c->p_no_start.set(0);
    c->no_ports.set(kMaxPorts);
    c->avail_ports.set(static_cast<uint32_t>(PortQueues[kFreeQueue].cnt));
    c->avail_buf.set(8388607);
    return 0;
}

uint16_t CmdReinit(void *)
{
    TermAll();
    InitAll();
    return 1;
}

uint16_t CmdVersion(VersionRecord *c)
{
    static const uint8_t ver[20] = {'0', '0', '2', '0', '0', '0', '0', '0', '0', '1',
                                    '6', '6', 0xFE, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFE};
    memcpy(c->str, ver, sizeof ver);
    return 0;
}

uint16_t CmdGetVer(GetVerRecord *c)
{
    static const char ver[] = "2.0.0.36";
    memcpy(c->ver, ver, sizeof ver);
    return 1;
}

