// TLS on ports. (Until TLS is built in, no context exists and no port
// carries TLS.)
#include "core/tls_hooks.h"

bool TlsContextUsable(uint16_t, bool)
{
    return false;
}

bool TlsStartAfterConnect(Port *, uint16_t, const char *)
{
    return false;
}

bool TlsOnPort(const Port *)
{
    return false;
}
