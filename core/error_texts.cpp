// Texts for the words a host reads back: the result word of every command
// and the port error word of commands 7, 123 and 133. Each word has its text
// in one table here; hosts reach them through zeip_result_text and
// zeip_port_error_text, which never answer a null pointer.
#include "common/commands.h"

#include <cstdint>

// Gives the two lookup functions default visibility so hosts can find them by name; everything in
// the anonymous namespace stays internal to the library.
#define ZEIP_EXPORT __attribute__((visibility("default")))

namespace {

// One table entry, a 16-bit word and its text; tables are searched in order, so a word listed
// twice would only ever answer its first text.
struct WordText {
    // Held as uint16_t, so a negative result constant is kept in its two's complement form, such
    // as -1 as 0xFFFF.
    uint16_t word;
    const char *text;
};

// The negative result words, as 16-bit two's complement.
constexpr WordText kResultTexts[] = {
    {kResultRefused, "refused: unknown command, a block too short for its record, data reaching past the block, "
                     "or an argument out of range"},
    {kResultNoFreePort, "no free port: every port is in use"},
    {kResultNoFreeHandle, "no free handle: every file, listing or TLS context is in use"},
    {kResultBadPort, "no such port, a port of the wrong kind or state, or its socket could not be set up"},
    {kResultConnectRefused, "the connection could not be started"},
    {kResultNothing, "nothing waiting, a file or listing that cannot be opened, or the end of a listing"},
    {kResultBadName, "bad host name: empty, over 253 bytes, or with a control byte"},
    {kResultBadPortNumber, "bad remote port: outside 1 to 65535"},
    {kResultBadAddress, "an address text that does not parse"},
    {kResultBadFamily, "bad address family: not 0 (any), 4 or 6"},
    {kResultNameUnknown, "the name does not exist, or has no address of the family"},
    {kResultResolverFailed, "the resolver failed or did not answer in time"},
    {kResultBadTlsContext, "no such TLS context, or a context of the wrong role"},
    {kResultTlsConfig, "a TLS file that cannot be loaded, or a key that does not match its certificate"},
    {kResultWrongState, "the port is not in a state where TLS can start"},
};

// Answered for word 0 without consulting any table.
constexpr const char *kResultSuccess = "success";
// Shared by every word from 1 to 0x7FFF: the text does not depend on which count or number the
// word is.
constexpr const char *kResultCount = "success: a count, a port, handle or listing number, or 1";
// Answered for a word outside both accepted forms, and for a negative word with no entry in
// kResultTexts.
constexpr const char *kResultUnknown = "unknown result word";

// The library's own port error words, then the Windows Sockets numbers it
// reports for a socket's failures.
constexpr WordText kPortErrorTexts[] = {
    {kPortErrorNone, "no error"},
    {kPortErrorNameUnknown, "the name does not exist"},
    {kPortErrorResolver, "the resolver failed or did not answer in time"},
    {kPortErrorRefused, "every address refused the connection or was unreachable"},
    {kPortErrorTimeout, "the connection attempt timed out"},
    {kPortErrorReset, "the connection was reset or aborted"},
    {kPortErrorSocket, "the connection ended on a socket error (the log names it)"},
    {kPortErrorTlsHandshake, "TLS: the handshake failed (the peer ended the connection during it)"},
    {kPortErrorTlsUntrusted, "TLS: the peer's certificate chain is not trusted"},
    {kPortErrorTlsExpired, "TLS: the peer's certificate has expired or is not yet valid"},
    {kPortErrorTlsName, "TLS: the certificate does not match the name or address"},
    {kPortErrorTlsProtocol, "TLS: no common protocol version or cipher, or a fatal alert from the peer"},
    {kPortErrorTlsNotTls, "TLS: the peer does not speak TLS"},
    {kPortErrorTlsPeerCert, "TLS: a client certificate is missing or was rejected"},
    {kPortErrorTlsFailed, "TLS: failed after the handshake (a bad record or one that does not authenticate)"},
    {10004, "interrupted system call"},
    {10009, "bad descriptor"},
    {10013, "permission denied"},
    {10014, "bad address"},
    {10022, "invalid argument"},
    {10024, "too many open descriptors"},
    {10035, "the operation would block or is in progress"},
    {10037, "an operation is already in progress"},
    {10038, "not a socket"},
    {10039, "destination address required"},
    {10040, "message too long"},
    {10041, "protocol of the wrong type for the socket"},
    {10042, "protocol option not available"},
    {10043, "protocol not supported"},
    {10044, "socket type not supported"},
    {10045, "operation not supported"},
    {10046, "protocol family not supported"},
    {10047, "address family not supported"},
    {10048, "address already in use"},
    {10049, "address not available on this machine"},
    {10050, "the network is down"},
    {10051, "the network is unreachable"},
    {10052, "the connection was dropped by a network reset"},
    {10053, "the connection was aborted"},
    {10054, "the connection was reset by the peer"},
    {10055, "no buffer space available"},
    {10056, "already connected"},
    {10057, "not connected"},
    {10058, "the socket has been shut down"},
    {10059, "too many references"},
    {10060, "the connection timed out"},
    {10061, "the connection was refused"},
    {10062, "too many levels of symbolic links"},
    {10063, "name too long"},
    {10064, "the host is down"},
    {10065, "no route to host"},
};

// Answered for a word outside 0 to 65535 or with no entry in kPortErrorTexts.
constexpr const char *kPortErrorUnknown = "unknown port error word";

// Linear search over the whole table; N is deduced from the array, so an entry added to a table is
// searched with no count to update.
template <size_t N>
const char *Find(const WordText (&table)[N], uint16_t word, const char *otherwise)
{
    for (const WordText &e : table)
        if (e.word == word)
            return e.text;
    // Reached only when no entry matches; the caller's fallback text is answered in place of null.
    return otherwise;
}

} // namespace

extern "C" {

// The word as read from the block (0 to 65535) or sign-extended (-32768
// to -1): both forms of a negative word name the same result.
ZEIP_EXPORT const char *zeip_result_text(int32_t word)
{
    // Both encodings of a negative word are accepted: -3 sign-extended and 65533 read unsigned
    // name the same result, because both become 0xFFFD below.
    if (word < -32768 || word > 65535)
        return kResultUnknown;
    // Conversion to uint16_t keeps the low 16 bits, so -1 and 65535 both become 0xFFFF.
    const uint16_t w = static_cast<uint16_t>(word);
    if (w == 0)
        return kResultSuccess;
    // Words 1 to 0x7FFF are non-negative in 16-bit two's complement, so they are successes
    // carrying a value.
    if (w < 0x8000)
        return kResultCount;
    // Only 0x8000 to 0xFFFF, the negative words, reach the table search.
    return Find(kResultTexts, w, kResultUnknown);
}

ZEIP_EXPORT const char *zeip_port_error_text(int32_t word)
{
    // Port error words are taken only as unsigned 16-bit values: unlike result words, a negative
    // int is not a second form of any word and answers the unknown text.
    if (word < 0 || word > 65535)
        return kPortErrorUnknown;
    // One table holds both the library's own words and the socket error numbers, so either kind
    // resolves through the same search.
    return Find(kPortErrorTexts, static_cast<uint16_t>(word), kPortErrorUnknown);
}

} // extern "C"
