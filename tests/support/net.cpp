/*
 * Drives the library through command blocks the way a host would: each helper fills fixed
 * big-endian offsets for its command and returns the block's result word. Beside them are a Python
 * peer spawned with pipes on its stdin and stdout, readers of one port table field that each take
 * the library lock, a SHA-256 digest and a finder of a free loopback port. A Peer is meant to be
 * spoken to with Say, read with Line and ended with Wait or by its destructor.
 */
#include "net.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zt {

uint16_t Listen(uint16_t localPort, uint16_t port_no, uint32_t ip)
{
    Block b(kCmdTcpPostMulListen);
    b.put32(4, ip);
    b.put16(8, localPort);
    b.put16(10, port_no);
    return Call(b);
}

uint16_t GetListen(uint16_t pno)
{
    Block b(kCmdTcpGetListen);
    b.put16(4, pno);
    return Call(b);
}

// Open puts the address at offset 10, not 4 as Listen and UdpOpen do, so each command keeps its
// own layout.
uint16_t Open(uint16_t remPort, uint16_t port_no, uint32_t ip)
{
    Block b(kCmdTcpOpen);
    b.put32(10, ip);
    b.put16(14, remPort);
    b.put16(16, port_no);
    return Call(b);
}

uint16_t UdpOpen(uint16_t localPort, uint16_t port_no, uint32_t ip)
{
    Block b(kCmdUdpListen);
    b.put32(4, ip);
    b.put16(8, localPort);
    b.put16(14, port_no);
    return Call(b);
}

Bytes Read(uint16_t pno, uint16_t max, uint16_t *result, bool text)
{
    // Sized for the header, the requested max bytes and slack, so any answer up to max fits; data
    // comes back from byte 10.
    Block b(text ? kCmdTcpRead : kCmdTcpReadx, 4 + 6 + max + 16);
    b.put16(4, pno);
    b.put16(6, max);
    uint16_t r = Call(b);
    if (result)
        *result = r;
    // Any result of 60000 or more gives empty data; below that, the result is the number of bytes
    // copied from offset 10.
    if (r >= 60000)
        return {};
    return Bytes(b.bytes.begin() + 10, b.bytes.begin() + 10 + r);
}

uint16_t Write(uint16_t pno, const Bytes &data)
{
    // Data follows the port number and length words at byte 8; the block holds it plus slack.
    Block b(kCmdWrite, 4 + 4 + data.size() + 16);
    b.put16(4, pno);
    b.put16(6, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), b.bytes.begin() + 8);
    return Call(b);
}

uint16_t Close(uint16_t pno)
{
    Block b(kCmdTcpClose);
    b.put16(4, pno);
    return Call(b);
}

uint16_t Release(uint16_t pno)
{
    Block b(kCmdFreePort);
    b.put16(4, pno);
    return Call(b);
}

uint16_t QSet(uint16_t pno, uint16_t flags)
{
    Block b(kCmdTcpReport);
    b.put16(4, pno);
    b.put16(6, flags);
    return Call(b);
}

Polled Poll(int16_t q, uint16_t cmd)
{
    Block b(cmd);
    // The queue number goes out as its 16-bit pattern, so -1 is sent as 0xFFFF.
    b.put16(4, static_cast<uint16_t>(q));
    Polled p;
    p.result = Call(b);
    // The answer is read from fixed offsets: a 32-bit port number at 6, then the message, type and
    // state words.
    p.p_no = b.get32(6);
    p.msg = b.get16(10);
    p.tp = b.get16(12);
    p.state = b.get16(14);
    return p;
}

Status PortStatus(uint16_t pno)
{
    Block b(kCmdPortStatus);
    b.put16(4, pno);
    Status s;
    s.result = Call(b);
    // Type and status are single bytes; bytes 14 and 15 are skipped before the remote address.
    s.tp = b.bytes[6];
    s.status = b.bytes[7];
    s.error = b.get16(8);
    s.port_no = b.get16(10);
    s.state = b.get16(12);
    s.rip = b.get32(16);
    s.rport = b.get16(20);
    s.lip = b.get32(22);
    s.lport = b.get16(26);
    return s;
}

uint16_t ReadAvail(uint16_t pno)
{
    Block b(kCmdReadAvail);
    b.put16(4, pno);
    return Call(b);
}

uint16_t LocalPort(uint16_t pno)
{
    return PortStatus(pno).lport;
}

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes v(n);
    // The seed is mixed once, then each step of a linear congruential sequence gives bits 16 to 23
    // as a byte, so the same n and seed always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

Peer::Peer(const std::string &script, const std::vector<std::string> &args)
{
    int toPeer[2], fromPeer[2];
    // Both pipes are close-on-exec; dup2 onto descriptors 0 and 1 in the child makes copies that
    // stay open across exec, so only the peer's stdin and stdout carry over.
    if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromPeer[1], 1);
    std::string path = std::string(ZEIP_SOURCE_DIR) + "/tests/peers/" + script;
    std::vector<std::string> argv = {"python3", "-u", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av;
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    // pid_ is -1 after a failed spawn, so the destructor neither kills nor waits on it.
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, av.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so end of file on out_ comes once the peer exits.
    close(toPeer[0]);
    close(fromPeer[1]);
    in_ = toPeer[1];
    out_ = fromPeer[0];
}

Peer::~Peer()
{
    if (in_ >= 0)
        close(in_);
    // in_ is closed first so the peer sees end of input; a peer not yet waited for is then killed
    // and reaped.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

std::string Peer::Line()
{
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        // Waits up to 60 seconds for output; a timeout or poll error returns an empty line and
        // leaves any partial text buffered for the next call.
        if (poll(&p, 1, 60000) <= 0)
            return "";
        char tmp[4096];
        ssize_t n = read(out_, tmp, sizeof tmp);
        // At end of file or a read error the buffered partial line is returned without its
        // newline, and later calls return empty.
        if (n <= 0) {
            std::string rest = buf_;
            buf_.clear();
            return rest;
        }
        buf_.append(tmp, static_cast<size_t>(n));
    }
}

void Peer::Say(const std::string &line)
{
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    }
}

int Peer::Wait()
{
    if (status_ >= 0)
        return status_;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_)
        return -1;
    // An exit gives its code; death by a signal gives 128 plus the signal, so SIGKILL gives 137.
    // The answer is kept, so later calls return it without waiting.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

} // namespace zt

#include "common/port_table.h"
#include "core/library.h"

#include <openssl/evp.h>

namespace zt {

uint16_t StateOf(uint16_t pno)
{
    // The lock is held only for one field read, so the value is never read while code holding the
    // lock is changing it.
    LockLibrary();
    uint16_t s = PortTable[pno].sock.state;
    UnlockLibrary();
    return s;
}

int32_t InputCount(uint16_t pno)
{
    LockLibrary();
    int32_t n = PortTable[pno].in.buf_cnt;
    UnlockLibrary();
    return n;
}

int32_t OutputCount(uint16_t pno)
{
    LockLibrary();
    int32_t n = PortTable[pno].out.buf_cnt;
    UnlockLibrary();
    return n;
}

int32_t SelectedSet(uint16_t pno)
{
    LockLibrary();
    int32_t n = PortTable[pno].sock.fd_flags;
    UnlockLibrary();
    return n;
}

std::string Sha256(const Bytes &b)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest is rendered as lowercase hex, 64 characters for SHA-256.
    EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; i++) {
        s.push_back(hex[md[i] >> 4]);
        s.push_back(hex[md[i] & 15]);
    }
    return s;
}

} // namespace zt

namespace zt {

uint16_t FreeTcpPort()
{
    // Binding port 0 lets the kernel pick a free port, read back with getsockname; the socket is
    // closed before returning, so the port is likely free but not reserved.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

} // namespace zt
