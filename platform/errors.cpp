/*
 * Gives the system's text for a negative errno, or for a Windows Sockets number found in the
 * errors.h table.
 */
#include "platform/errors.h"

#include <cstring>

namespace pf {

const char *WinsockText(int wsa)
{
    for (const detail::WinsockPair &p : detail::kWinsockTable)
        if (p.wsa == wsa)
            return strerror(-p.err);
    return "unknown error";
}

const char *ErrorText(int err)
{
    return strerror(-err);
}

} // namespace pf
