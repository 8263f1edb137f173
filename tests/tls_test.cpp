// TLS on ports end to end, against TLS programs this project did not write
// (Python's ssl, the openssl command, curl): contexts, clients, servers made
// of command blocks, STARTTLS both ways, each way a handshake fails, a key
// update, many connections, and the status answer.
#include "support/clock.h"
#include "support/bridge.h"
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "core/tls_cmds.h"
#include "core/engine/engine.h"
#include "platform/resolver.h"

#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

using namespace zt;

namespace {

// A CA, a server certificate for localhost and 127.0.0.1, one for ::1 only,
// a client certificate and an expired server certificate, made once per
// test binary.
struct Certs {
    std::string dir;
    std::string ca, server, serverKey, server6, server6Key, client, clientKey, expired, expiredKey;
    Certs()
    {
        char tmpl[] = "/tmp/zeip-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 30 -subj "/CN=zeip test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n' > server.ext
printf 'subjectAltName=IP:::1\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n' > server6.ext
printf 'extendedKeyUsage=clientAuth\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n' > client.ext
for who in server server6 client expired; do
  key $who.key
  cn=localhost; [ $who = client ] && cn="zeip client"
  openssl req -new -key $who.key -subj "/CN=$cn" -out $who.csr
done
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext -out server.pem
openssl x509 -req -in server6.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server6.ext -out server6.pem
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile client.ext -out client.pem
: > index.txt
echo 1000 > serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20210101000000Z -extfile server.ext -notext
)";
        std::ofstream(dir + "/make.sh") << script;
        const std::string cmd = "sh " + dir + "/make.sh " + dir + " > " + dir + "/make.log 2>&1";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "certificates: " << FileRead(dir + "/make.log");
        ca = dir + "/ca.pem";
        server = dir + "/server.pem";
        serverKey = dir + "/server.key";
        server6 = dir + "/server6.pem";
        server6Key = dir + "/server6.key";
        client = dir + "/client.pem";
        clientKey = dir + "/client.key";
        expired = dir + "/expired.pem";
        expiredKey = dir + "/expired.key";
    }
    ~Certs() { (void)!system(("rm -rf " + dir).c_str()); }
};

const Certs &TheCerts()
{
    static Certs c;
    return c;
}

// Command 130: a context from the four paths; the result word.
uint16_t Context(uint16_t flags, const std::string &caFile, const std::string &cert = "",
                 const std::string &key = "", uint16_t number = 0)
{
    Block b(kCmdTlsContext);
    b.put16(4, number);
    b.put16(6, flags);
    b.put16(8, static_cast<uint16_t>(caFile.size()));
    b.put16(10, 0);
    b.put16(12, static_cast<uint16_t>(cert.size()));
    b.put16(14, static_cast<uint16_t>(key.size()));
    std::string texts = caFile + cert + key;
    memcpy(b.data() + 12, texts.data(), texts.size());
    return Call(b);
}

uint16_t FreeContext(uint16_t ctx)
{
    Block b(kCmdTlsContextFree);
    b.put16(4, ctx);
    return Call(b);
}

uint16_t Start(uint16_t pno, uint16_t ctx, const std::string &name = "", uint16_t flags = 0)
{
    Block b(kCmdTlsStart);
    b.put16(4, pno);
    b.put16(6, ctx);
    b.put16(8, flags);
    b.put16(10, static_cast<uint16_t>(name.size()));
    memcpy(b.data() + 8, name.data(), name.size());
    return Call(b);
}

struct TlsStatus {
    uint16_t result, state, verify, error;
    std::string protocol, cipher, subject, issuer;
};

TlsStatus StatusOf(uint16_t pno)
{
    Block b(kCmdTlsStatus);
    b.put16(4, pno);
    TlsStatus s;
    s.result = Call(b);
    s.state = b.get16(6);
    s.verify = b.get16(8);
    s.error = b.get16(10);
    s.protocol = reinterpret_cast<const char *>(b.data() + 8);
    s.cipher = std::string(reinterpret_cast<const char *>(b.data() + 24), 64).c_str();
    const uint16_t sl = b.get16(4 + 88), il = b.get16(4 + 90);
    s.subject.assign(reinterpret_cast<const char *>(b.data() + 92), sl);
    s.issuer.assign(reinterpret_cast<const char *>(b.data() + 92 + sl), il);
    return s;
}

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

Bytes Of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

int LiveSessions()
{
    LockLibrary();
    const int n = TlsLiveSessions();
    UnlockLibrary();
    return n;
}

// Words of a peer's next line.
std::vector<std::string> Words(Peer &p)
{
    std::istringstream in(p.Line());
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

uint16_t PeerPort(Peer &p)
{
    auto w = Words(p);
    EXPECT_EQ(w.size(), 2u);
    return w.size() == 2 && w[0] == "PORT" ? static_cast<uint16_t>(std::stoi(w[1])) : 0;
}

// Everything the port delivers until the peer has closed.
Bytes ReadToEnd(uint16_t pno)
{
    Bytes all;
    WaitFor([&] {
        Bytes b = Read(pno, 16000);
        all.insert(all.end(), b.begin(), b.end());
        return b.empty() && StateOf(pno) != kStateEstablished && InputCount(pno) == 0;
    });
    return all;
}

// A program run with its output (and errors) captured, its input from a
// text given in full.
struct Program {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
    explicit Program(const std::vector<std::string> &argv)
    {
        // A program that has ended must not end the test with it.
        signal(SIGPIPE, SIG_IGN);
        int toIt[2], fromIt[2];
        if (pipe2(toIt, O_CLOEXEC) != 0 || pipe2(fromIt, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toIt[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromIt[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fromIt[1], 2);
        std::vector<std::string> a = argv;
        std::vector<char *> av;
        for (auto &s : a)
            av.push_back(s.data());
        av.push_back(nullptr);
        if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(toIt[0]);
        close(fromIt[1]);
        in = toIt[1];
        out = fromIt[0];
    }
    void Say(const std::string &s) { (void)!write(in, s.data(), s.size()); }
    void EndInput()
    {
        close(in);
        in = -1;
    }
    // Output until `want` appears (true) or the program ends (false).
    std::string seen;
    bool Until(const std::string &want)
    {
        char buf[4096];
        while (seen.find(want) == std::string::npos) {
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    int Wait()
    {
        if (in >= 0)
            EndInput();
        char buf[4096];
        while (read(out, buf, sizeof buf) > 0) {
        }
        int st = -1;
        waitpid(pid, &st, 0);
        close(out);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// A server made of command blocks on a listening port: every connection is
// taken with 59 and echoed; a connection whose input starts "GET " gets an
// HTTP answer whose body is its request, then is closed with 56.
class CommandServer {
public:
    uint16_t lp = 0;
    explicit CommandServer(uint16_t ctx)
    {
        lp = Listen(0);
        EXPECT_LT(lp, 4096);
        EXPECT_EQ(Start(lp, ctx), 0);
        QSet(lp, kReportInput);
        thread_ = std::thread([this] { Run(); });
    }
    ~CommandServer()
    {
        Stop();
        for (uint16_t c : Taken())
            Release(c);
        Release(lp);
    }
    void Stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        Block wake(kCmdEventAdd);
        wake.put16(4, 0xFFFF);
        Call(wake);
        thread_.join();
    }
    uint16_t port() { return LocalPort(lp); }
    std::set<uint16_t> Taken()
    {
        std::lock_guard<std::mutex> g(mu_);
        return taken_;
    }

private:
    void Run()
    {
        while (!stop_) {
            Polled e = Poll(-1, kCmdEventGet);
            if (e.result != 1)
                continue;
            const uint16_t p = static_cast<uint16_t>(e.p_no);
            if (p == lp) {
                for (uint16_t c; (c = GetListen(lp)) < 4096;) {
                    std::lock_guard<std::mutex> g(mu_);
                    taken_.insert(c);
                    QSet(c, kReportInput);
                }
                QSet(lp, kReportInput);
                continue;
            }
            Bytes in = Read(p, 16000);
            std::string &seen = seen_[p];
            seen.append(in.begin(), in.end());
            if (seen.rfind("GET ", 0) == 0) {
                if (seen.find("\r\n\r\n") != std::string::npos && !answered_.count(p)) {
                    answered_.insert(p);
                    Write(p, Of("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(seen.size()) +
                                "\r\nConnection: close\r\n\r\n" + seen));
                    Close(p);
                }
            } else if (!in.empty()) {
                Write(p, in);
            } else if (StateOf(p) == kStatePeerClosed && InputCount(p) == 0) {
                Close(p);
                continue;
            }
            if (e.state == kStateEstablished || !in.empty())
                QSet(p, kReportInput);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::set<uint16_t> taken_;
    std::map<uint16_t, std::string> seen_;
    std::set<uint16_t> answered_;
};

// Command 120: a connection to name:port, with a TLS context or none.
uint16_t OpenByName(const std::string &name, uint16_t port, uint16_t ctx, uint16_t seconds = 5)
{
    Block b(kCmdTcpOpenName, 4 + 14 + name.size());
    b.put16(4, port);
    b.put16(10, seconds);
    b.put16(12, ctx);
    b.put16(16, static_cast<uint16_t>(name.size()));
    memcpy(b.raw() + 18, name.data(), name.size());
    return Call(b);
}

// Lookups of a name held back until the end of the scope.
struct LookupHeld {
    explicit LookupHeld(const char *name) { pf::LookupDelaySeam(name, 60000); }
    ~LookupHeld() { pf::LookupDelaySeam(nullptr, 0); }
};

class Tls : public LibTest {
protected:
    const Certs &c = TheCerts();
    void SetUp() override
    {
        LibTest::SetUp();
        // The library finds a rooted path beneath ZEIP_ROOT, TLS files as
        // every other file; the certificates, made once outside it, are
        // reached through a link at their own path beneath the root.
        const std::filesystem::path at = root.path + c.dir;
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_directory_symlink(c.dir, at);
    }
    std::string Log() { return FileRead(root.file("zeip.log")); }
    long LogLines()
    {
        const std::string log = Log();
        return std::count(log.begin(), log.end(), '\n');
    }
    // A client connection to 127.0.0.1:port, established.
    uint16_t Connected(uint16_t port)
    {
        const uint16_t pno = Open(port);
        EXPECT_LT(pno, 4096);
        EXPECT_TRUE(WaitFor([&] { return StateOf(pno) == kStateEstablished; }));
        return pno;
    }
    uint16_t ClientContext() { return Context(0, c.ca); }
    uint16_t ServerContext(uint16_t flags = 0, const std::string &ca = "")
    {
        return Context(static_cast<uint16_t>(kTlsServer | flags), ca, c.server, c.serverKey);
    }
};

} // namespace

TEST_F(Tls, ContextsAreCheckedAndNumbered)
{
    const std::string missing = c.dir + "/missing.pem";
    struct Case {
        const char *what;
        uint16_t flags;
        std::string ca, cert, key;
    } cases[] = {
        {"missing CA file", 0, missing, "", ""},
        {"missing certificate", kTlsServer, "", missing, c.serverKey},
        {"server without certificate", kTlsServer, "", "", ""},
        {"key of another certificate", kTlsServer, "", c.server, c.clientKey},
        {"client key without certificate", 0, c.ca, "", c.clientKey},
    };
    for (const Case &k : cases) {
        remove(root.file("zeip.log").c_str());
        EXPECT_EQ(Context(k.flags, k.ca, k.cert, k.key), kResultTlsConfig) << k.what;
        EXPECT_NE(Log().find("CmdTlsContext"), std::string::npos) << k.what;
        EXPECT_EQ(LogLines(), 1) << k.what << Log();
    }
    // 64 contexts, then no more; a freed number is handed out again.
    std::vector<uint16_t> got;
    for (int i = 0; i < 64; i++)
        got.push_back(Context(kTlsNoVerify, ""));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(got[i], i + 1);
    EXPECT_EQ(Context(kTlsNoVerify, ""), kResultNoFreeHandle);
    EXPECT_EQ(FreeContext(7), 0);
    EXPECT_EQ(FreeContext(7), kResultBadTlsContext);
    EXPECT_EQ(FreeContext(65), kResultBadTlsContext);
    EXPECT_EQ(Context(kTlsNoVerify, ""), 7);
    // A port names a context of the right role or none.
    const uint16_t lp = Listen(0);
    EXPECT_EQ(Start(lp, 9), kResultBadTlsContext); // a client context on a listening port
    EXPECT_EQ(Start(lp, 0), kResultBadTlsContext);
    EXPECT_EQ(Start(lp, 65), kResultBadTlsContext);
    EXPECT_EQ(Start(lp, 1, std::string(254, 'a')), kResultBadName);
    const uint16_t u = UdpOpen(0);
    EXPECT_EQ(Start(u, 1), kResultWrongState);
    EXPECT_EQ(StatusOf(lp).state, 0);
    Release(u);
    Release(lp);
}

TEST_F(Tls, HttpsGetFromPythonByteForByte)
{
    const Bytes body = Pattern(300000, 5);
    {
        std::ofstream f(root.file("blob.bin"), std::ios::binary);
        f.write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    Peer https("tls_peer.py", {"https", root.path, c.server, c.serverKey});
    const uint16_t port = PeerPort(https);
    const uint16_t ctx = ClientContext();
    ASSERT_LT(ctx, 65);
    const uint16_t p = Connected(port);
    ASSERT_EQ(Start(p, ctx, "localhost"), 0);
    // Written during the handshake: goes out encrypted once it is done.
    const std::string get = "GET /blob.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(Write(p, Of(get)), get.size());
    const Bytes all = ReadToEnd(p);
    const std::string head = "\r\n\r\n";
    auto at = std::search(all.begin(), all.end(), head.begin(), head.end());
    ASSERT_NE(at, all.end());
    EXPECT_EQ(Text(Bytes(all.begin(), all.begin() + 15)), "HTTP/1.0 200 OK");
    EXPECT_TRUE(Bytes(at + 4, all.end()) == body) << "body of " << (all.end() - at - 4) << " bytes";
    EXPECT_EQ(StateOf(p), kStatePeerClosed);

    const TlsStatus s = StatusOf(p);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.verify, 0);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.protocol, "TLSv1.3");
    EXPECT_FALSE(s.cipher.empty());
    EXPECT_EQ(s.subject, "CN = localhost");
    EXPECT_EQ(s.issuer, "CN = zeip test CA");
    EXPECT_EQ(LiveSessions(), 1);
    ASSERT_EQ(Close(p), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    EXPECT_EQ(LiveSessions(), 0);
    Release(p);
}

TEST_F(Tls, CommandServerAnswersOpenSslClientWithKeyUpdateAndCurl)
{
    const uint16_t sctx = ServerContext();
    ASSERT_LT(sctx, 65);
    CommandServer server(sctx);
    const std::string port = std::to_string(server.port());
    {
        Program sc({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", c.ca,
                    "-verify_return_error", "-servername", "localhost"});
        sc.Say("first line\n");
        ASSERT_TRUE(sc.Until("first line")) << sc.seen;
        // A key update that asks for ours in return, then more data.
        sc.Say("K\n");
        ASSERT_TRUE(sc.Until("KEYUPDATE")) << sc.seen;
        sc.Say("after the update\n");
        ASSERT_TRUE(sc.Until("after the update")) << sc.seen;
        EXPECT_EQ(sc.Wait(), 0) << sc.seen;
        EXPECT_NE(sc.seen.find("Verify return code: 0 (ok)"), std::string::npos) << sc.seen;
    }
    {
        Program curl({"curl", "-sS", "--cacert", c.ca, "--resolve", "localhost:" + port + ":127.0.0.1",
                      "https://localhost:" + port + "/echo"});
        curl.EndInput();
        ASSERT_TRUE(curl.Until("GET /echo HTTP/1.1")) << curl.seen;
        EXPECT_EQ(curl.Wait(), 0) << curl.seen;
    }
    // Both connections end closed, their sessions gone.
    EXPECT_TRUE(WaitFor([&] {
        for (uint16_t p : server.Taken())
            if (StateOf(p) != kStateClosed)
                return false;
        return server.Taken().size() == 2;
    }));
    EXPECT_EQ(LiveSessions(), 0);
}

TEST_F(Tls, MutualTlsBothWays)
{
    // This library as the client, to a server that requires a certificate.
    Peer strict("tls_peer.py", {"echo", c.server, c.serverKey, c.ca});
    const uint16_t port = PeerPort(strict);
    const uint16_t withCert = Context(0, c.ca, c.client, c.clientKey);
    const uint16_t without = ClientContext();
    {
        const uint16_t p = Connected(port);
        ASSERT_EQ(Start(p, withCert, "localhost"), 0);
        ASSERT_EQ(Write(p, Of("mutual")), 6);
        EXPECT_EQ(strict.Line(), "PEER zeip client");
        Bytes got;
        ASSERT_TRUE(WaitFor([&] {
            Bytes b = Read(p, 100);
            got.insert(got.end(), b.begin(), b.end());
            return got.size() >= 6;
        }));
        EXPECT_EQ(Text(got), "mutual");
        Release(p);
    }
    {
        const uint16_t p = Connected(port);
        ASSERT_EQ(Start(p, without, "localhost"), 0);
        Write(p, Of("nocert"));
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
        EXPECT_EQ(StatusOf(p).error, kPortErrorTlsPeerCert) << Log();
        EXPECT_EQ(StatusOf(p).state, 3);
        Release(p);
    }
    // This library as the server, requiring a certificate from its clients.
    remove(root.file("zeip.log").c_str());
    CommandServer server(ServerContext(kTlsRequireClientCert, c.ca));
    const std::string sport = std::to_string(server.port());
    {
        Peer client("tls_peer.py", {"client", sport, c.ca, c.client, c.clientKey});
        client.Say("with a certificate");
        EXPECT_EQ(client.Line(), "ECHO with a certificate");
    }
    {
        Peer client("tls_peer.py", {"client", sport, c.ca});
        client.Say("without");
        EXPECT_EQ(Words(client).at(0), "FAIL");
    }
    // The refused connection was never handed to the host; one log line.
    EXPECT_TRUE(WaitFor([&] { return Log().find("TLS: port") != std::string::npos; }));
    EXPECT_EQ(server.Taken().size(), 1u);
    EXPECT_EQ(GetListen(server.lp), kResultNothing);
}

TEST_F(Tls, StartTlsAsTheClient)
{
    Peer peer("tls_peer.py", {"starttls", c.server, c.serverKey});
    const uint16_t p = Connected(PeerPort(peer));
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) == 11; }));
    EXPECT_EQ(Text(Read(p, 100)), "220 ready\r\n");
    ASSERT_EQ(Write(p, Of("STARTTLS\r\n")), 10);
    // The answer is in the ring before TLS starts: it stays plain data.
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) == 8; }));
    ASSERT_EQ(Start(p, ClientContext(), "localhost"), 0);
    EXPECT_EQ(StateOf(p), kStateEstablished);
    ASSERT_EQ(Write(p, Of("over tls")), 8);
    EXPECT_EQ(Text(Read(p, 8)), "220 go\r\n");
    Bytes got;
    ASSERT_TRUE(WaitFor([&] {
        Bytes b = Read(p, 100);
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 8;
    }));
    EXPECT_EQ(Text(got), "over tls");
    EXPECT_EQ(StatusOf(p).state, 2);
    Release(p);
}

TEST_F(Tls, StartTlsAsTheServerTakesBytesReadAhead)
{
    const uint16_t lp = Listen(0);
    const uint16_t sctx = ServerContext();
    Peer client("tls_peer.py", {"startclient", std::to_string(LocalPort(lp)), c.ca});
    uint16_t p = 0;
    ASSERT_TRUE(WaitFor([&] { return (p = GetListen(lp)) < 4096; }));
    ASSERT_EQ(Write(p, Of("220 ready\r\n")), 11);
    // The client's hello follows its STARTTLS line at once: the library has
    // read it before the host asks for TLS.
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) > 10; }));
    EXPECT_EQ(Text(Read(p, 10)), "STARTTLS\r\n");
    ASSERT_EQ(Start(p, sctx), 0);
    Bytes got;
    ASSERT_TRUE(WaitFor([&] {
        Bytes b = Read(p, 100);
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 5;
    }));
    EXPECT_EQ(Text(got), "hello");
    ASSERT_EQ(Write(p, got), 5);
    EXPECT_EQ(client.Line(), "ECHO hello");
    Release(p);
    Release(lp);
}

TEST_F(Tls, EachFailedHandshakeEndsClosedWithItsWord)
{
    Peer good("tls_peer.py", {"echo", c.server, c.serverKey});
    Peer expired("tls_peer.py", {"echo", c.expired, c.expiredKey});
    Peer nocipher("tls_peer.py", {"nocipher", c.server, c.serverKey});
    Peer banner("tls_peer.py", {"banner"});
    const uint16_t goodPort = PeerPort(good), expiredPort = PeerPort(expired);
    const uint16_t nocipherPort = PeerPort(nocipher), bannerPort = PeerPort(banner);
    const uint16_t trusting = ClientContext();
    const uint16_t systemStore = Context(0, "");
    struct Case {
        const char *what;
        uint16_t port, ctx;
        std::string name;
        uint16_t word;
        uint16_t verify;
    } cases[] = {
        {"untrusted", goodPort, systemStore, "localhost", kPortErrorTlsUntrusted, 20},
        {"expired", expiredPort, trusting, "localhost", kPortErrorTlsExpired, 10},
        {"wrong name", goodPort, trusting, "wrong.example", kPortErrorTlsName, 62},
        {"wrong address", goodPort, trusting, "127.0.0.2", kPortErrorTlsName, 64},
        {"no common cipher", nocipherPort, trusting, "localhost", kPortErrorTlsProtocol, 0},
        {"plain peer", bannerPort, trusting, "localhost", kPortErrorTlsNotTls, 0},
    };
    for (const Case &k : cases) {
        remove(root.file("zeip.log").c_str());
        const uint16_t p = Connected(k.port);
        QSet(p, kReportClosed);
        ASSERT_EQ(Start(p, k.ctx, k.name), 0) << k.what;
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; })) << k.what;
        const TlsStatus s = StatusOf(p);
        EXPECT_EQ(s.state, 3) << k.what;
        EXPECT_EQ(s.error, k.word) << k.what << " " << Log();
        EXPECT_EQ(s.verify, k.verify) << k.what;
        const std::string want = "TLS: port " + std::to_string(p) + ": ";
        EXPECT_NE(Log().find(want), std::string::npos) << k.what << Log();
        EXPECT_EQ(LogLines(), 1) << k.what << Log();
        EXPECT_EQ(PortStatus(p).error, k.word) << k.what;
        Release(p);
    }
    EXPECT_EQ(LiveSessions(), 0);
}

TEST_F(Tls, PortOpenedWithAContextStaysConnectingUntilTheHandshakeEnds)
{
    Peer good("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(good);
    const uint16_t ctx = ClientContext();
    for (const char *name : {"localhost", "wrong.example"}) {
        const uint16_t p = Connected(port);
        LockLibrary();
        ASSERT_TRUE(TlsStartAfterConnect(PortByNumber(p), TlsContextGet(ctx, false), name, pf::TickCount() + 30000));
        // The server's answer is still to come: no handshake ends before it.
        const uint16_t state = PortByNumber(p)->sock.state;
        UnlockLibrary();
        EXPECT_EQ(state, kStateConnecting);
        QSet(p, kReportConnected | kReportClosed);
        const bool good = std::string(name) == "localhost";
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) != kStateConnecting; })) << name;
        EXPECT_EQ(StateOf(p), good ? kStateEstablished : kStateClosed) << name;
        EXPECT_EQ(StatusOf(p).error, good ? 0 : kPortErrorTlsName) << name;
        Polled e{};
        EXPECT_TRUE(WaitFor([&] { return (e = Poll()).result == 1; })) << name;
        EXPECT_EQ(e.p_no, p);
        Release(p);
    }
    LockLibrary();
    EXPECT_FALSE(TlsContextUsable(ctx, true));
    EXPECT_TRUE(TlsContextUsable(ctx, false));
    UnlockLibrary();
}

// Whether the port's socket sends each write at once (Nagle's algorithm off).
static bool SendsAtOnce(uint16_t pno)
{
    LockLibrary();
    const int fd = static_cast<int>(PortByNumber(pno)->sock.socket);
    UnlockLibrary();
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    return on != 0;
}

// A session sends batches of whole records. With Nagle's algorithm on, the
// tail of a batch that a full socket had split waited for the peer's delayed
// acknowledgement (40 ms) while the peer waited for the rest of the record:
// every session turns it off, however it started; plain TCP ports keep the
// system's default.
TEST_F(Tls, EverySessionSendsItsRecordsWithoutWaitingForAcknowledgements)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(echo);
    const uint16_t ctx = ClientContext();
    const uint16_t plain = Connected(port);
    EXPECT_FALSE(SendsAtOnce(plain));

    const uint16_t started = Connected(port);
    ASSERT_EQ(Start(started, ctx, "localhost"), 0);
    EXPECT_TRUE(SendsAtOnce(started));

    const uint16_t opened = Connected(port);
    LockLibrary();
    const bool began =
        TlsStartAfterConnect(PortByNumber(opened), TlsContextGet(ctx, false), "localhost", pf::TickCount() + 30000);
    UnlockLibrary();
    ASSERT_TRUE(began);
    EXPECT_TRUE(SendsAtOnce(opened));

    {
        CommandServer server(ServerContext());
        Peer client("tls_peer.py", {"many", std::to_string(server.port()), c.ca, "2"});
        EXPECT_EQ(client.Line(), "OK 2");
        ASSERT_EQ(server.Taken().size(), 2u);
        for (uint16_t p : server.Taken())
            EXPECT_TRUE(SendsAtOnce(p)) << p;
        client.Say("close");
        EXPECT_EQ(client.Line(), "CLOSED");
    }
    for (uint16_t p : {plain, started, opened})
        Release(p);
}

TEST_F(Tls, TwoHundredConnectionsThroughOneListeningPort)
{
    const uint16_t sctx = ServerContext();
    const int fds = CountFds();
    {
        CommandServer server(sctx);
        // The context may go while its listening port still uses it.
        ASSERT_EQ(FreeContext(sctx), 0);
        Peer many("tls_peer.py", {"many", std::to_string(server.port()), c.ca, "200"});
        EXPECT_EQ(many.Line(), "OK 200");
        EXPECT_EQ(server.Taken().size(), 200u);
        EXPECT_EQ(LiveSessions(), 200);
        many.Say("close");
        EXPECT_EQ(many.Line(), "CLOSED");
        EXPECT_TRUE(WaitFor([&] {
            for (uint16_t p : server.Taken())
                if (StateOf(p) != kStateClosed)
                    return false;
            return true;
        })) << [&] {
            std::string left;
            for (uint16_t p : server.Taken())
                if (StateOf(p) != kStateClosed)
                    left += " " + std::to_string(p) + ":" + std::to_string(StateOf(p)) + "/" +
                            std::to_string(InputCount(p)) + "/" + std::to_string(OutputCount(p)) + "/" +
                            std::to_string(SelectedSet(p));
            return left;
        }();
    }
    EXPECT_EQ(LiveSessions(), 0);
    EXPECT_EQ(CountFds(), fds);
}

TEST_F(Tls, ReinitLetsGoOfSessionsAndContexts)
{
    Peer good("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t p = Connected(PeerPort(good));
    const uint16_t ctx = ClientContext();
    ASSERT_EQ(Start(p, ctx, "localhost"), 0);
    ASSERT_EQ(LiveSessions(), 1);
    Block reinit(kCmdReinit);
    Call(reinit);
    EXPECT_EQ(LiveSessions(), 0);
    EXPECT_EQ(FreeContext(ctx), kResultBadTlsContext);
}

TEST_F(Tls, ClientKeepsGoingThroughRenegotiationAndKeyUpdate)
{
    const uint16_t ctx = ClientContext();
    struct Case {
        const char *what;
        const char *version;
        const char *command;
        const char *sent; // what the server's message trace shows it sent
    } cases[] = {
        {"renegotiation", "-tls1_2", "r\n", "HelloRequest"},
        {"key update", "-tls1_3", "K\n", "KeyUpdate"},
    };
    for (const Case &k : cases) {
        Program ss({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-msg", k.version, "-cert",
                    c.server, "-key", c.serverKey});
        ASSERT_TRUE(ss.Until("ACCEPT 127.0.0.1:")) << ss.seen;
        ASSERT_TRUE(ss.Until("\n")) << ss.seen;
        const size_t at = ss.seen.find("ACCEPT 127.0.0.1:") + 17;
        const uint16_t port = static_cast<uint16_t>(std::stoi(ss.seen.substr(at)));
        const uint16_t p = Connected(port);
        ASSERT_EQ(Start(p, ctx, "localhost"), 0);
        ASSERT_TRUE(WaitFor([&] { return StatusOf(p).state == 2; })) << k.what;
        auto expect = [&](const std::string &line) {
            std::string got;
            EXPECT_TRUE(WaitFor([&] {
                got += Text(Read(p, 100));
                return got.size() >= line.size();
            })) << k.what;
            EXPECT_EQ(got, line) << k.what << ss.seen;
        };
        ss.Say("before\n");
        expect("before\n");
        ss.Say(k.command);
        // The server starts it at once; the next line goes in a read of its own.
        ASSERT_TRUE(ss.Until(k.sent)) << k.what << ss.seen;
        ss.Say("after\n");
        expect("after\n");
        // Our side writes after it, too.
        ASSERT_EQ(Write(p, Of("from the client\n")), 16);
        EXPECT_TRUE(ss.Until("from the client")) << k.what << ss.seen;
        EXPECT_EQ(StateOf(p), kStateEstablished) << k.what;
        // Serving one connection, the server ends with it.
        Release(p);
        EXPECT_EQ(ss.Wait(), 0) << k.what;
    }
}

TEST_F(Tls, TheChildOfAForkSendsNothingOnTheParentsSessions)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t p = Connected(PeerPort(echo));
    ASSERT_EQ(Start(p, ClientContext(), "localhost"), 0);
    ASSERT_EQ(Write(p, Of("one")), 3);
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        got += Text(Read(p, 100));
        return got.size() >= 3;
    }));
    const pid_t child = fork();
    if (child == 0) {
        // The child's library starts afresh: no session, no context. (Read
        // without a command, which would start the child's threads.)
        _exit(!TlsContextUsable(1, false) && TlsLiveSessions() == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The session goes on: a close_notify or any record from the child
    // would have ended it.
    ASSERT_EQ(Write(p, Of("two")), 3);
    got.clear();
    ASSERT_TRUE(WaitFor([&] {
        got += Text(Read(p, 100));
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, "two");
    EXPECT_EQ(StateOf(p), kStateEstablished);
    EXPECT_EQ(StatusOf(p).state, 2);
    Release(p);
}

TEST_F(Tls, AHostThatLoadedOpenSslOnlyThroughTheLibraryEndsCleanly)
{
    // The host carries no OpenSSL of its own: unloading the library must
    // leave nothing of OpenSSL's to run from unmapped code at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a host without the sanitizer's runtime cannot load an instrumented library";
#endif
    for (const char *end : {"unload", "exit"}) {
        Program host({"python3", std::string(ZEIP_SOURCE_DIR) + "/tests/peers/tls_host.py", ZEIP_SO_PATH,
                      c.server, c.serverKey, end});
        host.EndInput();
        EXPECT_TRUE(host.Until("OK\n")) << end << host.seen;
        EXPECT_EQ(host.Wait(), 0) << end << host.seen;
    }
}

TEST_F(Tls, ContextAndStatusThroughTheHexWordEntry)
{
    auto hexCall = [](Block &b) {
        static const char digits[] = "0123456789ABCDEF";
        std::string t = "00";
        for (uint8_t v : b.bytes) {
            t.push_back(digits[v >> 4]);
            t.push_back(digits[v & 15]);
        }
        t.push_back('\0');
        D3NTEP(t.data());
        for (size_t k = 0; k < b.bytes.size(); k++)
            b.bytes[k] = static_cast<uint8_t>(std::stoi(t.substr(2 + 2 * k, 2), nullptr, 16));
        return b.result();
    };
    Block ctx(kCmdTlsContext, 4 + 12 + c.ca.size());
    ctx.put16(8, static_cast<uint16_t>(c.ca.size()));
    memcpy(ctx.data() + 12, c.ca.data(), c.ca.size());
    const uint16_t number = hexCall(ctx);
    ASSERT_TRUE(number >= 1 && number <= 64) << number;

    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t p = Connected(PeerPort(echo));
    ASSERT_EQ(Start(p, number, "localhost"), 0);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(p).state == 2; }));
    // Room for the fixed part and the subject only: the issuer is cut off.
    Block st(kCmdTlsStatus, 4 + 92 + 14);
    st.put16(4, p);
    ASSERT_EQ(hexCall(st), 0);
    EXPECT_EQ(st.get16(6), 2);
    EXPECT_EQ(st.get16(8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st.data() + 8)), "TLSv1.3");
    EXPECT_EQ(st.get16(4 + 88), 14);
    EXPECT_EQ(st.get16(4 + 90), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st.data() + 92), 14), "CN = localhost");
    Release(p);
}

TEST_F(Tls, ThroughTheBridge)
{
    BridgeServer bridge("TLS");
    ASSERT_EQ(bridge.failure(), "");
    auto send = [&](Block &b) { return bridge.Send(b); };

    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(echo);
    Block ctx(kCmdTlsContext, 4 + 12 + c.ca.size());
    ctx.put16(8, static_cast<uint16_t>(c.ca.size()));
    memcpy(ctx.data() + 12, c.ca.data(), c.ca.size());
    const uint16_t number = send(ctx);
    ASSERT_TRUE(number >= 1 && number <= 64) << number;
    Block open(kCmdTcpOpen, 4 + 16);
    open.put32(10, kLoopback);
    open.put16(14, port);
    const uint16_t p = send(open);
    ASSERT_LT(p, 4096);
    auto state = [&] {
        Block st(kCmdPortStatus, 4 + 28);
        st.put16(4, p);
        send(st);
        return st.get16(12);
    };
    ASSERT_TRUE(WaitFor([&] { return state() == kStateEstablished; }));
    Block tls(kCmdTlsStart, 4 + 8 + 9);
    tls.put16(4, p);
    tls.put16(6, number);
    tls.put16(10, 9);
    memcpy(tls.data() + 8, "localhost", 9);
    ASSERT_EQ(send(tls), 0);
    Block w(kCmdWrite, 4 + 4 + 10);
    w.put16(4, p);
    w.put16(6, 10);
    memcpy(w.data() + 4, "via bridge", 10);
    ASSERT_EQ(send(w), 10);
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        Block r(kCmdTcpReadx, 4 + 6 + 100);
        r.put16(4, p);
        r.put16(6, 100);
        const uint16_t n = send(r);
        if (n > 0 && n <= 100)
            got.append(reinterpret_cast<const char *>(r.data() + 6), n);
        return got.size() >= 10;
    }));
    EXPECT_EQ(got, "via bridge");
    Block st(kCmdTlsStatus, 4 + 92);
    st.put16(4, p);
    ASSERT_EQ(send(st), 0);
    EXPECT_EQ(st.get16(6), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st.data() + 8)), "TLSv1.3");
}

TEST_F(Tls, InputStopsAtTheHighWaterMarkWithoutSpinningAndLosesNothing)
{
    constexpr int kTotal = 300000;
    Peer blast("tls_peer.py", {"blast", c.server, c.serverKey, std::to_string(kTotal)});
    const uint16_t p = Connected(PeerPort(blast));
    ASSERT_EQ(Start(p, ClientContext(), "localhost"), 0);
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) >= kHighWater; }));
    // The peer has sent everything and closed; the rest waits in the socket
    // while the library's threads stay idle.
    auto cpu = [] {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    };
    const long c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double share = static_cast<double>(cpu() - c0) /
                         static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count());
    EXPECT_LT(share, 0.05); // a loop that spins takes a whole core
    EXPECT_LT(InputCount(p), kHighWater + 16384 + 1);
    EXPECT_EQ(StateOf(p), kStateEstablished);
    const Bytes all = ReadToEnd(p);
    ASSERT_EQ(all.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; i++)
        ASSERT_EQ(all[i], i * 7 % 251) << i;
    EXPECT_EQ(StateOf(p), kStatePeerClosed);
    Release(p);
}

TEST_F(Tls, WithoutANameThePeersAddressIsChecked)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t p = Connected(PeerPort(echo));
    ASSERT_EQ(Start(p, ClientContext()), 0); // the certificate names 127.0.0.1
    ASSERT_EQ(Write(p, Of("by address")), 10);
    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        got += Text(Read(p, 100));
        return got.size() >= 10;
    }));
    EXPECT_EQ(got, "by address");
    EXPECT_EQ(StatusOf(p).verify, 0);
    // A port that already carries TLS cannot start it again.
    EXPECT_EQ(Start(p, ClientContext()), kResultWrongState);
    Release(p);
}

// A connection opened by name with a client context: the name is sent and
// checked, and the port reports "connected" only once TLS is up.
TEST_F(Tls, ConnectionOpenedByNameStartsTlsWithThatName)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(echo);
    const uint16_t ctx = ClientContext();
    struct Case {
        const char *name;
        uint16_t state;
        uint16_t error;
    };
    for (const Case &k : {Case{"localhost", kStateEstablished, 0},
                          Case{"127.0.0.1", kStateEstablished, 0},
                          Case{"wrong.invalid", kStateClosed, kPortErrorNameUnknown}}) {
        const std::string name = k.name;
        Block b(kCmdTcpOpenName, 4 + 14 + name.size());
        b.put16(4, port);
        b.put16(10, 5);
        b.put16(12, ctx);
        b.put16(16, static_cast<uint16_t>(name.size()));
        memcpy(b.raw() + 18, name.data(), name.size());
        const uint16_t p = Call(b);
        ASSERT_LT(p, 4096) << name;
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) != kStateConnecting; })) << name;
        EXPECT_EQ(StateOf(p), k.state) << name;
        EXPECT_EQ(StatusOf(p).error, k.error) << name;
        if (k.state == kStateEstablished) {
            EXPECT_EQ(StatusOf(p).state, 2) << name;
            ASSERT_EQ(Write(p, Of("by name")), 7);
            std::string got;
            ASSERT_TRUE(WaitFor([&] {
                got += Text(Read(p, 100));
                return got.size() >= 7;
            })) << name;
            EXPECT_EQ(got, "by name");
        }
        Release(p);
    }
    // A server context cannot serve a connection opened by name.
    const uint16_t sctx = ServerContext();
    Block b(kCmdTcpOpenName, 4 + 14 + 9);
    b.put16(4, port);
    b.put16(12, sctx);
    b.put16(16, 9);
    memcpy(b.raw() + 18, "localhost", 9);
    EXPECT_EQ(Call(b), kResultBadTlsContext);
}

// A client that connects to a TLS listening port and never speaks is closed
// once its handshake is overdue, and the host never hears of it; a
// connection by name whose server never answers ends with its attempt.
TEST_F(Tls, HandshakesThatNeverEndAreClosedInTime)
{
    const uint16_t lp = Listen(0);
    ASSERT_LT(lp, 4096);
    ASSERT_EQ(Start(lp, ServerContext()), 0);
    const int before = LiveSessions();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LocalPort(lp));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(WaitFor([&] { return LiveSessions() == before + 1; }));
    ClockMover clock;
    clock.Advance(kAcceptHandshakeMs - 1000);
    // Not yet due: the session is still there after a pass of the sweep.
    ASSERT_FALSE(WaitFor([&] { return LiveSessions() == before; }, std::chrono::milliseconds(300)));
    clock.Advance(2000);
    ASSERT_TRUE(WaitFor([&] { return LiveSessions() == before; }));
    char c;
    EXPECT_TRUE(WaitFor([&] { return recv(fd, &c, 1, MSG_DONTWAIT) == 0; })) << "the client sees the end";
    close(fd);
    EXPECT_EQ(GetListen(lp), kResultNothing);
    EXPECT_NE(Log().find("no handshake within 30 seconds"), std::string::npos);

    // A connection by name to a server that never answers its hello ends
    // closed, as a timeout, when the attempt's time is up.
    Release(lp);
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    Block b(kCmdTcpOpenName, 4 + 14 + 9);
    b.put16(4, ntohs(a.sin_port));
    b.put16(10, 5); // seconds for the whole attempt
    b.put16(12, ClientContext());
    b.put16(16, 9);
    memcpy(b.raw() + 18, "127.0.0.1", 9);
    const uint16_t p = Call(b);
    ASSERT_LT(p, 4096);
    ASSERT_TRUE(WaitFor([&] { return LiveSessions() == before + 1; }));
    EXPECT_EQ(StateOf(p), kStateConnecting);
    clock.Advance(6000);
    ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    EXPECT_EQ(StatusOf(p).error, kPortErrorTimeout);
    EXPECT_NE(Log().find("no handshake in the time of the attempt"), std::string::npos);
    Release(p);
    close(silent);
}

// Files of a context are regular files: a FIFO is refused at once with its
// path and the reason. Opening it waits for a writer, and with the
// library's lock held every other thread would wait with it.
TEST_F(Tls, ContextFilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    // Beside the certificates, reached as they are.
    const std::string fifo = c.dir + "/pipe" + std::to_string(getpid()) + ".pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string ca, cert, key;
        uint16_t flags;
    };
    for (const Case &k : {Case{"CA", fifo, "", "", 0}, Case{"certificate", "", fifo, "", kTlsServer},
                          Case{"key", "", c.server, fifo, kTlsServer}}) {
        std::atomic<uint16_t> result{0};
        std::thread host([&] { result = Context(k.flags, k.ca, k.cert, k.key); });
        const bool answered = WaitFor([&] { return result.load() != 0; }, std::chrono::seconds(5));
        if (!answered) {
            // Let the stuck call go before failing.
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        host.join();
        EXPECT_TRUE(answered) << k.what << ": 130 waited on a file that is not a regular one";
        EXPECT_EQ(result.load(), kResultTlsConfig) << k.what;
        const std::string path = k.ca.empty() ? (k.key.empty() ? k.cert : k.key) : k.ca;
        EXPECT_NE(Log().find(std::string(k.what) + " " + path + ": not a regular file"), std::string::npos)
            << Log();
    }
    unlink(fifo.c_str());
    EXPECT_GE(ClientContext(), 1);
}

// TLS files follow the library's paths: a rooted path lies beneath
// ZEIP_ROOT, and under confinement nothing outside the root is read.
TEST_F(Tls, ContextFilesAreFoundBeneathTheRootAndConfinedToIt)
{
    std::filesystem::create_directories(root.file("certs"));
    for (const char *f : {"ca.pem", "server.pem", "server.key"})
        std::filesystem::copy_file(c.dir + "/" + f, root.file(std::string("certs/") + f));
    // Rooted paths are placed beneath the root, as the file commands' are.
    EXPECT_GE(Context(0, "/certs/ca.pem"), 1);
    EXPECT_GE(Context(kTlsServer, "", "\\certs\\server.pem", "c:\\certs\\server.key"), 1);

    setenv("ZEIP_CONFINE", "1", 1);
    struct Case {
        std::string ca, cert, key;
        uint16_t flags;
        uint16_t result;
    };
    const std::string outside = c.dir; // reached through a link that leads out
    for (const Case &k : {Case{"/certs/ca.pem", "", "", 0, 1},
                          Case{"certs/ca.pem", "", "", 0, 1},
                          Case{"/certs/server.pem", "", "", 0, 1},
                          Case{outside + "/ca.pem", "", "", 0, kResultTlsConfig},
                          Case{"/certs/../../" + outside + "/ca.pem", "", "", 0, kResultTlsConfig},
                          Case{"", outside + "/server.pem", outside + "/server.key", kTlsServer, kResultTlsConfig},
                          Case{"", "/certs/server.pem", outside + "/server.key", kTlsServer, kResultTlsConfig}}) {
        const uint16_t r = Context(k.flags, k.ca, k.cert, k.key);
        if (k.result == 1) {
            EXPECT_TRUE(r >= 1 && r <= 64) << k.ca << k.cert << " " << r;
        } else {
            EXPECT_EQ(r, k.result) << k.ca << k.cert << k.key;
            const std::string named = k.ca.empty() ? (k.cert.rfind("/certs", 0) == 0 ? k.key : k.cert) : k.ca;
            EXPECT_NE(Log().find(named + ": "), std::string::npos) << Log();
        }
    }
    unsetenv("ZEIP_CONFINE");
}

// An address text, bracketed or not, with a scope or none, is checked as an
// IP address and never sent as a server name; with no name at all an IPv6
// peer's whole address is what is checked.
TEST_F(Tls, AddressTextsAreCheckedAsAddressesOfEitherFamily)
{
    Peer echo("tls_peer.py", {"echo6", c.server6, c.server6Key});
    const uint16_t port = PeerPort(echo);
    const uint16_t ctx = ClientContext();
    struct Case {
        const char *opened; // the name given to 120
        bool withContext;   // 120 starts TLS, else 132 does
        const char *name;   // 132's name
        uint16_t state, verify, error;
    };
    for (const Case &k : {Case{"[::1]", true, "", 2, 0, 0}, Case{"::1", true, "", 2, 0, 0},
                          Case{"::1", false, "", 2, 0, 0}, Case{"::1", false, "[::1]", 2, 0, 0},
                          Case{"::1", false, "::1%1", 2, 0, 0}, Case{"[::1]", false, "[::1%lo]", 2, 0, 0},
                          Case{"::1", false, "fe80::1%2", 3, 64 /* the IP address does not match */,
                               kPortErrorTlsName}}) {
        const std::string what = std::string(k.opened) + " / " + k.name;
        const uint16_t p = OpenByName(k.opened, port, k.withContext ? ctx : 0);
        ASSERT_LT(p, 4096) << what;
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) != kStateConnecting; })) << what;
        if (!k.withContext) {
            ASSERT_EQ(StateOf(p), kStateEstablished) << what;
            ASSERT_EQ(Start(p, ctx, k.name), 0) << what;
        }
        ASSERT_TRUE(WaitFor([&] { return StatusOf(p).state >= 2; })) << what;
        const TlsStatus st = StatusOf(p);
        EXPECT_EQ(st.state, k.state) << what;
        EXPECT_EQ(st.verify, k.verify) << what;
        EXPECT_EQ(st.error, k.error) << what;
        EXPECT_EQ(echo.Line(), "SNI None") << what;
        if (k.state == 2) {
            ASSERT_EQ(Write(p, Of("over ::1")), 8) << what;
            std::string got;
            ASSERT_TRUE(WaitFor([&] {
                got += Text(Read(p, 100));
                return got.size() >= 8;
            })) << what;
            EXPECT_EQ(got, "over ::1") << what;
        }
        Release(p);
    }
}

// A connection by name uses the context its 120 named as it was then, not
// whatever holds that number once the name is known.
TEST_F(Tls, ConnectionByNameKeepsTheContextItWasGiven)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(echo);
    struct Case {
        const char *meanwhile;
        std::function<void(uint16_t)> change;
    };
    for (const Case &k : {Case{"set up again without verification",
                               [](uint16_t n) { EXPECT_EQ(Context(kTlsNoVerify, "", "", "", n), n); }},
                          Case{"freed", [](uint16_t n) { EXPECT_EQ(FreeContext(n), 0); }}}) {
        const uint16_t ctx = ClientContext();
        ASSERT_TRUE(ctx >= 1 && ctx <= 64);
        uint16_t p;
        {
            LookupHeld held("localhost");
            p = OpenByName("localhost", port, ctx, 30);
            ASSERT_LT(p, 4096) << k.meanwhile;
            k.change(ctx);
            EXPECT_EQ(StateOf(p), kStateConnecting) << k.meanwhile;
        }
        ASSERT_TRUE(WaitFor([&] { return StateOf(p) != kStateConnecting; })) << k.meanwhile;
        const TlsStatus st = StatusOf(p);
        EXPECT_EQ(StateOf(p), kStateEstablished) << k.meanwhile;
        EXPECT_EQ(st.state, 2) << k.meanwhile;
        EXPECT_EQ(st.verify, 0) << k.meanwhile;
        EXPECT_EQ(st.error, 0) << k.meanwhile;
        Release(p);
        FreeContext(ctx);
    }
    // A connection released before its name is known lets go of its context.
    const uint16_t ctx = ClientContext();
    {
        LookupHeld held("localhost");
        const uint16_t p = OpenByName("localhost", port, ctx, 30);
        ASSERT_LT(p, 4096);
        EXPECT_EQ(Release(p), 0);
    }
    EXPECT_EQ(FreeContext(ctx), 0);
}

// The library attached again with `debug` as ZEIP_DEBUG (null: unset) and
// `keys` as SSLKEYLOGFILE (null: unset); both are read as it attaches or
// makes a context.
void Reattach(const char *debug, const char *keys)
{
    OnLoadUnload(nullptr, 0, nullptr);
    debug ? setenv("ZEIP_DEBUG", debug, 1) : unsetenv("ZEIP_DEBUG");
    keys ? setenv("SSLKEYLOGFILE", keys, 1) : unsetenv("SSLKEYLOGFILE");
    OnLoadUnload(nullptr, 1, nullptr);
}

// The key log lines of a file by client random: label and secret.
std::map<std::string, std::set<std::string>> KeyLines(const std::string &path)
{
    std::map<std::string, std::set<std::string>> by;
    std::istringstream in(FileRead(path));
    std::string label, random, secret;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        if (words >> label >> random >> secret)
            by[random].insert(label + " " + secret);
    }
    return by;
}

// With ZEIP_DEBUG a connection by name with TLS tells each event of its life
// in the log, in order, sizes only; with SSLKEYLOGFILE its secrets are those
// the peer logged for the same session. Without either, neither file grows.
TEST_F(Tls, TraceAndKeyLogOfAConnectionByName)
{
    const std::string peerKeys = root.file("peer.keys"), ourKeys = root.file("zeip.keys");
    setenv("PEER_KEYLOG", peerKeys.c_str(), 1);
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    unsetenv("PEER_KEYLOG");
    const uint16_t port = PeerPort(echo);
    auto session = [&] {
        const uint16_t p = OpenByName("localhost", port, ClientContext());
        EXPECT_LT(p, 4096);
        EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; }));
        EXPECT_EQ(Write(p, Of("trace me")), 8);
        std::string got;
        EXPECT_TRUE(WaitFor([&] {
            got += Text(Read(p, 100));
            return got.size() >= 8;
        }));
        EXPECT_EQ(got, "trace me");
        Release(p);
        return p;
    };

    Reattach("1", ourKeys.c_str());
    const uint16_t p = session();
    const std::string prefix = "trace: pid " + std::to_string(getpid()) + " port " + std::to_string(p) + ": ";
    std::vector<std::string> lines; // this port's trace lines, without their prefix
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (const size_t at = line.find(prefix); at != std::string::npos)
            lines.push_back(line.substr(at + prefix.size()));
    }
    const std::vector<std::string> expected = {
        "lookup started: localhost",
        "lookup answered: localhost: ",
        "connect attempt: ",
        "connected: local ",
        "TLS handshake begun as the client",
        "TLS handshake done: TLSv1.3 TLS_",
        "wrote 8 bytes",
        "read 8 bytes",
        "closed: ",
        "released",
    };
    size_t at = 0;
    for (const std::string &want : expected) {
        while (at < lines.size() && lines[at].rfind(want, 0) != 0)
            at++;
        ASSERT_LT(at, lines.size()) << "no \"" << want << "\" in order in:\n" << Log();
        at++;
    }
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    EXPECT_NE(all.find("lookup answered: localhost: 127.0.0.1"), std::string::npos) << all;
    EXPECT_NE(all.find("connect attempt: 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("peer 127.0.0.1:" + std::to_string(port)), std::string::npos) << all;
    EXPECT_NE(all.find("verify 0 (ok)"), std::string::npos) << all;
    EXPECT_EQ(all.find("trace me"), std::string::npos) << "content in the trace";

    // The session both sides logged: the same secrets for its client random.
    const auto ours = KeyLines(ourKeys), theirs = KeyLines(peerKeys);
    ASSERT_EQ(ours.size(), 1u) << FileRead(ourKeys);
    const auto &[random, secrets] = *ours.begin();
    ASSERT_EQ(theirs.count(random), 1u) << FileRead(peerKeys);
    EXPECT_EQ(secrets, theirs.at(random));
    EXPECT_GE(secrets.size(), 4u); // TLS 1.3: handshake and traffic secrets both ways
    struct stat st {};
    ASSERT_EQ(lstat(ourKeys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Off: not one trace line, not one key more.
    Reattach(nullptr, nullptr);
    const std::string before = Log(), keysBefore = FileRead(ourKeys);
    session();
    const std::string after = Log().substr(before.size());
    EXPECT_EQ(after.find("trace: "), std::string::npos) << after;
    EXPECT_EQ(FileRead(ourKeys), keysBefore);

    // A key log that cannot be opened is one log line, and TLS goes on.
    Reattach(nullptr, root.file("no/such/dir/keys").c_str());
    session();
    session();
    const std::string told = Log().substr(before.size());
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_NE(told.find("no/such/dir/keys: "), std::string::npos) << told;

    // A FIFO named as key log is never kept: its open, and every write during
    // a handshake under the library's lock, would wait for a reader.
    const std::string fifo = root.file("keys.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Reattach(nullptr, fifo.c_str());
    session();
    unsetenv("SSLKEYLOGFILE");
}

namespace {

// zeipctl run as a program, as the account `uid` when it is not -1: its
// exit code, and its output and errors together in *out.
int Zeipctl(const std::vector<std::string> &args, std::string *out, int uid = -1)
{
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(97);
        std::vector<std::string> a = args;
        a.insert(a.begin(), ZEIPCTL_PATH);
        std::vector<char *> av;
        for (auto &s : a)
            av.push_back(s.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(98);
    }
    close(pipeFd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
    int st = -1;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// zeipctl's table by the PORT column: column name -> value.
std::map<std::string, std::map<std::string, std::string>> TableRows(const std::string &text)
{
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> columns;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string s;
        while (words >> s)
            w.push_back(s);
        if (columns.empty()) {
            columns = w;
            continue;
        }
        for (size_t i = 0; i < w.size() && i < columns.size(); i++)
            rows[w[0]][columns[i]] = w[i];
    }
    return rows;
}

} // namespace

// The live view of a running host, as an operator gets it: zeipctl asks
// this very process (a host with the library loaded) for its ports, and
// sees a listening port, a plain connection both ways, a UDP port, a TLS
// listening port and a TLS connection by name with its protocol.
TEST_F(Tls, ZeipctlShowsARunningHostsPorts)
{
    Peer echo("tls_peer.py", {"echo", c.server, c.serverKey});
    const uint16_t port = PeerPort(echo);
    const uint16_t l = Listen(0, 71);
    const uint16_t plain = Connected(LocalPort(l));
    ASSERT_TRUE(WaitFor([&] { return InputCount(l) > 0; }));
    const uint16_t taken = GetListen(l);
    const uint16_t udp = UdpOpen(0, 72);
    const uint16_t tlsListener = Listen(0, 73);
    ASSERT_EQ(Start(tlsListener, ServerContext()), 0);
    Block b(kCmdTcpOpenName, 4 + 14 + 9);
    b.put16(4, port);
    b.put16(8, 74);
    b.put16(12, ClientContext());
    b.put16(16, 9);
    memcpy(b.raw() + 18, "localhost", 9);
    const uint16_t tls = Call(b);
    ASSERT_LT(tls, 4096);
    ASSERT_TRUE(WaitFor([&] { return StateOf(tls) == kStateEstablished && StatusOf(tls).state == 2; }));

    std::string out;
    ASSERT_EQ(Zeipctl({"ports", std::to_string(getpid())}, &out), 0) << out;
    const auto rows = TableRows(out);
    ASSERT_EQ(rows.size(), 6u) << out;
    struct Case {
        uint16_t pno;
        const char *owner, *transport, *state, *tls;
    };
    for (const Case &k : {Case{l, "71", "listener", "listening", "-"}, Case{plain, "0", "tcp", "established", "-"},
                          Case{taken, "71", "tcp", "established", "-"}, Case{udp, "72", "udp", "udp-open", "-"},
                          Case{tlsListener, "73", "tls-listener", "listening", "on"},
                          Case{tls, "74", "tls", "established", "TLSv1.3"}}) {
        const std::string pno = std::to_string(k.pno);
        ASSERT_EQ(rows.count(pno), 1u) << out;
        const auto &r = rows.at(pno);
        EXPECT_EQ(r.at("OWNER"), k.owner) << out;
        EXPECT_EQ(r.at("TRANSPORT"), k.transport) << out;
        EXPECT_EQ(r.at("STATE"), k.state) << out;
        EXPECT_EQ(r.at("TLS"), k.tls) << out;
    }
    EXPECT_EQ(rows.at(std::to_string(tls)).at("PEER"), "127.0.0.1:" + std::to_string(port)) << out;

    out.clear();
    ASSERT_EQ(Zeipctl({"ports", std::to_string(getpid()), "--json"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("{\"pid\":" + std::to_string(getpid()) + ",", 0), 0u) << out;
    EXPECT_NE(out.find("{\"port\":" + std::to_string(tls) + ",\"owner\":74,\"type\":\"TCP\",\"transport\":\"tls\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"tls\":\"TLSv1.3\""), std::string::npos) << out;

    // Another account is refused, and the refusal is logged.
    if (geteuid() == 0) {
        out.clear();
        EXPECT_EQ(Zeipctl({"ports", std::to_string(getpid())}, &out, 65534), 1) << out;
        EXPECT_NE(out.find("not allowed: uid 65534 is not this process's account"), std::string::npos) << out;
        EXPECT_NE(Log().find("ControlSocket: refused process"), std::string::npos);
    }
}
