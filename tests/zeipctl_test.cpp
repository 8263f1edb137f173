// zeipctl, run as a program against control sockets served by a thread of
// this test process, which does not load the library: the thread answers
// as a process or a bridge server would, or wrongly, or never. Each case
// checks what zeipctl prints on its standard output and error and the
// code it exits with.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A control socket in the abstract namespace, served one connection at a
// time until the server is destroyed.
class FakeServer {
public:
    // Answer branches on these. A kReply server with an empty reply closes after reading and sends
    // nothing. kSilent holds the connection until the server's destructor. kFlood ends only when a
    // send fails.
    enum class Mode {
        kReply,  // reads the request line, writes the reply, closes
        kSilent, // takes the connection and never writes nor closes it
        kFlood,  // writes the reply, then port lines until the reader goes
    };

    // Abstract-namespace address: addr{} leaves sun_path[0] zero, and the name is copied right
    // after it. The length counts only the used bytes, so no trailing zeros join the name. For
    // "zeip/ctl/123", 12 bytes, len is offsetof(sun_path) + 13.
    FakeServer(const std::string &name, Mode mode, std::string reply = "") : mode_(mode), reply_(std::move(reply))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // The && chain short-circuits, so a failed bind leaves stop_ at -1 and no pipe. The
        // serving thread starts only when every step succeeded, and the destructor relies on
        // bound_ to know a thread exists.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0 && listen(fd_, 4) == 0 &&
                 pipe2(stop_, O_CLOEXEC) == 0;
        if (bound_)
            thread_ = std::thread([this] { Serve(); });
    }

    ~FakeServer()
    {
        if (bound_) {
            // Closing the write end makes the read end report a hang-up in every Await. Serve's
            // loop ends, and a kSilent Answer returns. The join must come before closing stop_[0]
            // so the thread never polls a closed descriptor.
            close(stop_[1]);
            thread_.join();
            close(stop_[0]);
        }
        if (fd_ >= 0)
            close(fd_);
    }

    bool Bound() const { return bound_; }

    // Everything that clients wrote, one connection after the other.
    std::string Requests()
    {
        // The serving thread appends under the same lock, so a test reading mid-run gets a whole
        // snapshot.
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Waits for fd or the stop; false on the stop.
    bool Await(int fd, short events)
    {
        // Blocks with no timeout, retrying on EINTR. It returns true whenever the stop pipe shows
        // no event, even if fd itself reports an error or hang-up; the following read then returns
        // 0 or -1 and the caller stops.
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        return p[1].revents == 0;
    }

    void Serve()
    {
        // Connections are served strictly one after another. A failed accept just goes back to
        // waiting.
        while (Await(fd_, POLLIN)) {
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            Answer(conn);
            close(conn);
        }
    }

    void Answer(int conn)
    {
        std::string request;
        char buf[256];
        // Reads until a newline has arrived, the peer closes, a read fails, or the server stops.
        // Bytes after the newline are kept too, so Requests shows exactly what the client wrote.
        while (request.find('\n') == std::string::npos && Await(conn, POLLIN)) {
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            // The request is recorded before any reply, so tests see it even in kSilent mode,
            // where no reply follows.
            std::lock_guard<std::mutex> lock(mu_);
            requests_ += request;
        }
        if (mode_ == Mode::kSilent) {
            // The connection stays open until the destructor, so zeipctl has to give up on its own
            // timer.
            Await(stop_[0], POLLIN);
            return;
        }
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
        // The reply goes out in one unchecked send.
        send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // It has 14 tab-separated fields, matching kColumns, so each flooded line is a well-formed
        // port line. zeipctl can only refuse the flood for its size.
        const std::string row = "1\t7\tTCP\ttcp\testablished\t0\t4\t127.0.0.1:1\t127.0.0.1:2\t0\t0\t-\t-,-\t-\n";
        // Stops once send fails, which happens after zeipctl closes its end.
        while (mode_ == Mode::kFlood && send(conn, row.data(), row.size(), MSG_NOSIGNAL) > 0) {
        }
    }

    Mode mode_;
    std::string reply_;
    int fd_ = -1;
    // stop_[0] is polled by the thread; stop_[1] is closed only by the destructor to end serving.
    int stop_[2] = {-1, -1};
    bool bound_ = false;
    std::thread thread_;
    // Guards requests_, which the serving thread writes and Requests reads.
    std::mutex mu_;
    std::string requests_;
};

struct Outcome {
    // It also stays -1 when fork or tmpfile failed, so no test's expected 0, 1 or 2 can match by
    // accident.
    int code = -1; // the exit code, -1 when it did not exit
    std::string out;
    std::string err;
};

std::string ReadBack(FILE *f)
{
    std::string s;
    // The child wrote through a duplicate of this descriptor, which shares its file offset, so the
    // offset sits at the end and must be rewound first. The FILE is closed here, so each one can
    // be read back only once.
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Runs zeipctl with args and waits for it to end.
Outcome Zeipctl(const std::vector<std::string> &args)
{
    // execv takes char *const[], hence the casts. The strings live in args and outlive the exec.
    std::vector<char *> argv{const_cast<char *>(ZEIPCTL_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Temporary files rather than pipes, because output is read only after the child exits. A pipe
    // could fill and block zeipctl while this process waits for it.
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    Outcome run;
    if (!out || !err)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output and error become the temporary files, and its standard input
        // is inherited unchanged.
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        execv(argv[0], argv.data());
        // Reached only if exec fails. _exit keeps the child from running the rest of the test
        // binary, and 127 matches no expected code.
        _exit(127);
    }
    int status = 0;
    // Retries the wait on EINTR. When fork failed, pid is negative, so there is no wait and code
    // stays -1.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid > 0 && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    run.out = ReadBack(out);
    run.err = ReadBack(err);
    return run;
}

// The test's own pid serves as the socket name and the greeting's pid, and it appears in expected
// messages.
std::string Me()
{
    return std::to_string(getpid());
}

// The name zeipctl connects to for "ports PID". Because this process holds it, the holder check
// passes for Me().
std::string OwnName()
{
    return "zeip/ctl/" + Me();
}

const std::string kColumns =
    "port\towner\ttype\ttransport\tstate\terror\tfamily\tlocal\tpeer\tin\tout\tarmed\ttimers\ttls\n";

// Fields: the word zeip, protocol 1 (the "other protocol" case sends 2 and is refused), the pid,
// and the version that the JSON output echoes.
std::string Greeting()
{
    return "zeip\t1\t" + Me() + "\t2.0.0\n";
}

// An IPv4 connection with a running timer, an IPv6 listener, a TLS session
// over IPv6 and a port with no socket.
const std::string kRows =
    "1\t7\tTCP\ttcp\testablished\t0\t4\t127.0.0.1:40000\t127.0.0.1:5000\t12\t0\tinput+closed\t9:25/30,-\t-\n"
    "2\t7\tTCP\tlistener\tlistening\t0\t6\t[::1]:5001\t-\t0\t0\t-\t-,-\t-\n"
    "14\t123\tTCP\ttls\testablished\t0\t6\t[::1]:40002\t[::1]:5443\t0\t1024\tinput+output\t-,-\tTLSv1.3\n"
    "20\t0\t-\tnone\tclosed\t5\t-\t-\t-\t0\t0\t-\t-,-\t-\n";

std::string FourPorts()
{
    // The end line's count, 4, equals the number of rows; "end count wrong" shows a mismatch is
    // refused.
    return Greeting() + kColumns + kRows + "end\t4\n";
}

const std::string kTable =
    "PORT  OWNER  TYPE  TRANSPORT  STATE        ERROR  FAMILY  LOCAL            PEER            IN  OUT   ARMED         TIMERS     TLS\n"
    "1     7      TCP   tcp        established  0      4       127.0.0.1:40000  127.0.0.1:5000  12  0     input+closed  9:25/30,-  -\n"
    "2     7      TCP   listener   listening    0      6       [::1]:5001       -               0   0     -             -,-        -\n"
    "14    123    TCP   tls        established  0      6       [::1]:40002      [::1]:5443      0   1024  input+output  -,-        TLSv1.3\n"
    "20    0      -     none       closed       5      -       -                -               0   0     -             -,-        -\n";

std::string FourPortsJson()
{
    // A cell of "-" becomes null and a numeric cell becomes a number. "-,-" stays a string, as do
    // the timers and the version.
    return "{\"pid\":" + Me() + ",\"version\":\"2.0.0\",\"ports\":["
           "{\"port\":1,\"owner\":7,\"type\":\"TCP\",\"transport\":\"tcp\",\"state\":\"established\",\"error\":0,"
           "\"family\":4,\"local\":\"127.0.0.1:40000\",\"peer\":\"127.0.0.1:5000\",\"in\":12,\"out\":0,"
           "\"armed\":\"input+closed\",\"timers\":\"9:25/30,-\",\"tls\":null},"
           "{\"port\":2,\"owner\":7,\"type\":\"TCP\",\"transport\":\"listener\",\"state\":\"listening\",\"error\":0,"
           "\"family\":6,\"local\":\"[::1]:5001\",\"peer\":null,\"in\":0,\"out\":0,"
           "\"armed\":null,\"timers\":\"-,-\",\"tls\":null},"
           "{\"port\":14,\"owner\":123,\"type\":\"TCP\",\"transport\":\"tls\",\"state\":\"established\",\"error\":0,"
           "\"family\":6,\"local\":\"[::1]:40002\",\"peer\":\"[::1]:5443\",\"in\":0,\"out\":1024,"
           "\"armed\":\"input+output\",\"timers\":\"-,-\",\"tls\":\"TLSv1.3\"},"
           "{\"port\":20,\"owner\":0,\"type\":null,\"transport\":\"none\",\"state\":\"closed\",\"error\":5,"
           "\"family\":null,\"local\":null,\"peer\":null,\"in\":0,\"out\":0,"
           "\"armed\":null,\"timers\":\"-,-\",\"tls\":null}]}\n";
}

// ---- What a sound answer shows ----

struct Shown {
    const char *what;
    // zeipctl must reach this name from args alone.
    std::string socket; // the name the server holds
    std::vector<std::string> args;
    std::string reply;
    std::string out;
};

TEST(ZeipctlAnswer, PrintsTheTableAndJsonOfEveryTarget)
{
    // Instance names carry the pid so they cannot collide with a concurrent run's.
    const std::string instance = "T" + Me();
    // An all-digit server name is asked for with --server, since a bare number names a process.
    const std::string digits = "4242" + Me();
    const std::vector<Shown> cases = {
        {"process, table", OwnName(), {"ports", Me()}, FourPorts(), kTable},
        {"process, JSON", OwnName(), {"ports", Me(), "--json"}, FourPorts(), FourPortsJson()},
        {"server by name", "zeip/ctl/qms/" + instance, {"ports", instance}, FourPorts(), kTable},
        {"server, --server, JSON", "zeip/ctl/qms/" + instance, {"--json", "ports", "--server", instance}, FourPorts(),
         FourPortsJson()},
        {"server named by digits", "zeip/ctl/qms/" + digits, {"ports", "--server", digits}, FourPorts(), kTable},
        {"no ports, table", OwnName(), {"ports", Me()}, Greeting() + kColumns + "end\t0\n",
         "PORT  OWNER  TYPE  TRANSPORT  STATE  ERROR  FAMILY  LOCAL  PEER  IN  OUT  ARMED  TIMERS  TLS\n"},
        {"no ports, JSON", OwnName(), {"ports", Me(), "--json"}, Greeting() + kColumns + "end\t0\n",
         "{\"pid\":" + Me() + ",\"version\":\"2.0.0\",\"ports\":[]}\n"},
        // A later server's column, and values that JSON must escape and a
        // terminal must not take as control sequences.
        {"unknown column, table", OwnName(), {"ports", Me()},
         Greeting() + "port\tnote\tfamily\n3\tsay \"hi\" \\ \x1b[2J\t-\n4\tnaïve\t6\nend\t2\n",
         "PORT  NOTE             FAMILY\n3     say \"hi\" \\ ?[2J  -\n4     naïve            6\n"},
        {"unknown column, JSON", OwnName(), {"ports", Me(), "--json"},
         Greeting() + "port\tnote\tfamily\n3\tsay \"hi\" \\ \x1b[2J\t-\n4\tnaïve\xff\t007\nend\t2\n",
         "{\"pid\":" + Me() + ",\"version\":\"2.0.0\",\"ports\":[{\"port\":3,\"note\":\"say \\\"hi\\\" \\\\ \\u001b[2J\","
         "\"family\":null},{\"port\":4,\"note\":\"naïve\\ufffd\",\"family\":\"007\"}]}\n"},
    };
    for (const Shown &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh server, destroyed at the end of the iteration before the next one
        // binds the same name.
        FakeServer server(c.socket, FakeServer::Mode::kReply, c.reply);
        ASSERT_TRUE(server.Bound());
        const Outcome run = Zeipctl(c.args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        // zeipctl sends exactly one request line, whatever the output format.
        EXPECT_EQ(server.Requests(), "ports\n");
    }
}

// ---- Answers that zeipctl refuses ----

struct Refused {
    const char *what;
    FakeServer::Mode mode;
    std::string reply;
    std::string err; // a part of what it says on standard error
};

TEST(ZeipctlAnswer, RefusesErrorsAndBrokenAnswersWithExitOne)
{
    // A whole header and one port line with no end line; "end count wrong" appends an end line
    // claiming 2.
    const std::string two =
        Greeting() + kColumns + "1\t7\tTCP\ttcp\testablished\t0\t4\t127.0.0.1:1\t127.0.0.1:2\t0\t0\t-\t-,-\t-\n";
    // "partial line too long" shows the 4096 limit holds even without a newline. The kSilent case
    // takes about 5 seconds, zeipctl's own wait.
    const std::vector<Refused> cases = {
        {"error line", FakeServer::Mode::kReply, "error\tnot served: uid 1000 is not this process's\n",
         "zeipctl: " + Me() + ": not served: uid 1000 is not this process's\n"},
        {"error after the greeting", FakeServer::Mode::kReply, Greeting() + "error\tunknown request\n",
         "zeipctl: " + Me() + ": unknown request\n"},
        {"no end line", FakeServer::Mode::kReply, two, "truncated: it closed without the end line (1 ports read)"},
        {"nothing at all", FakeServer::Mode::kReply, "", "truncated"},
        {"end count wrong", FakeServer::Mode::kReply, two + "end\t2\n", "an end line of \"2\" after 1 ports"},
        {"other protocol", FakeServer::Mode::kReply, "zeip\t2\t1\t3.0.0\n", "protocol 2"},
        {"not a greeting", FakeServer::Mode::kReply, "HTTP/1.1 400\n", "no zeip greeting"},
        {"fields missing", FakeServer::Mode::kReply, Greeting() + kColumns + "1\t7\tTCP\n", "port line 1 has 3 fields"},
        {"line too long", FakeServer::Mode::kReply, Greeting() + std::string(5000, 'x') + "\n", "longer than 4096"},
        {"partial line too long", FakeServer::Mode::kReply, Greeting() + std::string(5000, 'x'), "longer than 4096"},
        {"endless answer", FakeServer::Mode::kFlood, Greeting() + kColumns, "sent more than 8 MB: refused"},
        {"no answer", FakeServer::Mode::kSilent, "", "process " + Me() + " sent no whole answer within 5 s"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(OwnName(), c.mode, c.reply);
        ASSERT_TRUE(server.Bound());
        const Outcome run = Zeipctl({"ports", Me(), "--json"});
        EXPECT_EQ(run.code, 1);
        // Nothing is printed on standard output even for an answer refused after valid rows.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// A name that another process holds: zeipctl learns who holds it and
// asks nothing.
TEST(ZeipctlAnswer, RefusesANameHeldByAnotherProcess)
{
    // The child stays alive, so its pid names a live process, until this process closes gate[1]
    // and the child's read sees end of file.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        char c;
        // Without closing its inherited write end, the child would itself hold the pipe open and
        // never see end of file.
        close(gate[1]);
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    const std::string asked = std::to_string(other);
    Outcome run;
    std::string requests;
    {
        // This process holds the name bearing the other pid, so zeipctl finds a holder that
        // differs from the pid it was asked about.
        FakeServer server("zeip/ctl/" + asked, FakeServer::Mode::kReply, FourPorts());
        ASSERT_TRUE(server.Bound());
        run = Zeipctl({"ports", asked});
        // Copied inside the scope because the server is destroyed at its end.
        requests = server.Requests();
    }
    // Releases the child and then reaps it.
    close(gate[1]);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeipctl: @zeip/ctl/" + asked + " is held by process " + Me() + ", not by process " + asked +
                           ": refused\n");
    EXPECT_EQ(requests, "");
}

TEST(ZeipctlAnswer, SaysWhyWhenNothingAnswers)
{
    // No server is bound under this process's name, so the connection is refused.
    Outcome run = Zeipctl({"ports", Me()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeipctl: process " + Me() +
                           " has no zeip control socket (Connection refused):"
                           " is libzeip loaded in it, or is ZEIP_CTL=0 set?\n");

    // A name that is not all digits is taken as a bridge server, hence the different wording.
    run = Zeipctl({"ports", "NONE" + Me()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("bridge server NONE" + Me() + " has no zeip control socket (Connection refused)"),
              std::string::npos)
        << run.err;
}

// ---- The command line ----

TEST(ZeipctlCommandLine, UsageErrorsExitTwo)
{
    // Covers no command, an unknown command, a missing or extra target, an unknown option,
    // --server without a value, a pid next to --server, two servers, pids 0 and 99999999999, a
    // 65-character server name, and list given a target.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"ports"},
        {"ports", "1", "2"},
        {"ports", "--bogus", "1"},
        {"ports", "--server"},
        {"ports", "--server", "A", "1"},
        {"ports", "--server", "A", "--server", "B"},
        {"ports", "0"},
        {"ports", "99999999999"},
        {"ports", "--server", std::string(65, 'N')},
        {"list", "1"},
        {"list", "--server", "A"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " " + a;
        SCOPED_TRACE("zeipctl" + shown);
        const Outcome run = Zeipctl(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        // rfind with position 0 checks only for a prefix.
        EXPECT_EQ(run.err.rfind("zeipctl: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("usage: zeipctl ports PID"), std::string::npos) << run.err;
    }
}

TEST(ZeipctlCommandLine, HelpAndVersion)
{
    Outcome run = Zeipctl({"--version"});
    EXPECT_EQ(run.code, 0);
    // ZEIPCTL_EXPECTED_VERSION is supplied by the build.
    EXPECT_EQ(run.out, std::string("zeipctl ") + ZEIPCTL_EXPECTED_VERSION + "\n");
    for (const char *help : {"--help", "-h"}) {
        // Help after the command goes to standard output with exit code 0, unlike usage errors,
        // which use standard error and code 2.
        run = Zeipctl({"ports", help});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out.rfind("usage: zeipctl ports PID", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// ---- Who can be asked ----

TEST(ZeipctlList, FindsProcessesAndServersThatListen)
{
    const std::string instance = "L" + Me();
    FakeServer process(OwnName(), FakeServer::Mode::kReply, FourPorts());
    FakeServer bridge("zeip/ctl/qms/" + instance, FakeServer::Mode::kReply, FourPorts());
    ASSERT_TRUE(process.Bound() && bridge.Bound());

    Outcome run = Zeipctl({"list"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("KIND ", 0), 0u) << run.out;
    // The process row shows the command name of this test binary, with "-" in the last column; the
    // server row has "-" in its pid and command columns and the instance at the end.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nprocess +" + Me() + " +zeipctl_test +-\n"))) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nserver +- +- +" + instance + "\n"))) << run.out;

    run = Zeipctl({"list", "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    // The JSON lists processes first, then servers.
    EXPECT_EQ(run.out.rfind("{\"processes\":[", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("{\"pid\":" + Me() + ",\"command\":\"zeipctl_test\"}"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"servers\":["), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"instance\":\"" + instance + "\"}"), std::string::npos) << run.out;
    // Listing asks nobody.
    EXPECT_EQ(process.Requests() + bridge.Requests(), "");
}

} // namespace
