// zeipctl: looks into live processes that have the core library loaded.
// Each such process, and each bridge server, answers on a Unix socket in
// the abstract namespace with the table of its ports; zeipctl asks, checks
// who answered, and prints the table as `ss` does, or as JSON for scripts.
//
//   zeipctl ports PID [--json]             the process PID
//   zeipctl ports --server NAME [--json]   the bridge server of instance NAME
//   zeipctl ports NAME [--json]            the same, when NAME is not all digits
//   zeipctl list [--json]                  who answers now
//   zeipctl --help | --version
//
// Exit code 0 when done, 1 when the target could not be asked or refused,
// 2 for a usage error. It needs nothing of the library itself.
//
// Divisions: the limits and the command line; the exchange (connect, the
// peer's credentials, the request, the answer line by line); the output
// (text a terminal can show, JSON, the table); the two commands.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

namespace {

constexpr const char *kCtlPrefix = "zeip/ctl/";
constexpr const char *kServerPrefix = "zeip/ctl/qms/";
constexpr const char *kRequest = "ports\n";
constexpr const char *kProtocol = "1";
// The whole exchange, from connect to the end line, takes at most this
// long: a process that is stopped or busy never holds zeipctl.
constexpr int kDeadlineMs = 5000;
// What a sound answer never comes near: a port line is a few hundred bytes
// and a process has at most some tens of thousands of ports.
constexpr size_t kAnswerMax = 8u << 20;
constexpr size_t kLineMax = 4096;
// The bridge server's longest instance name.
constexpr size_t kInstanceMax = 64;
// The columns whose values are numbers in JSON.
constexpr std::string_view kNumberColumns[] = {"port", "owner", "error", "family", "in", "out"};

enum Exit { kDone = 0, kFailed = 1, kUsage = 2 };

constexpr const char *kUsageText = "usage: zeipctl ports PID [--json]\n"
                                   "       zeipctl ports [--server] NAME [--json]\n"
                                   "       zeipctl list [--json]\n"
                                   "       zeipctl --help | --version\n";
constexpr const char *kHelpText =
    "Shows the ports of a live process that has libzeip loaded, or of the\n"
    "bridge server zeipqms of an instance, as the process itself sees them.\n"
    "\n"
    "  ports PID       the ports of process PID\n"
    "  ports NAME      the ports of the bridge server of instance NAME\n"
    "  --server NAME   the same, for a NAME of digits only\n"
    "  list            the processes and bridge servers that can be asked\n"
    "  --json          one JSON object instead of the table\n"
    "  --help          show this text and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Only processes of your own effective user (or any, as root) answer.\n"
    "Exit status: 0 done, 1 the target could not be asked or refused, 2 usage.\n";

void Say(const char *fmt, va_list ap)
{
    fputs("zeipctl: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// A failure, on standard error: the exit code, or false for a step.
int Fail(const char *fmt, ...) PRINTF_LIKE(1, 2);
int Fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Say(fmt, ap);
    va_end(ap);
    return kFailed;
}

bool Failed(const char *fmt, ...) PRINTF_LIKE(1, 2);
bool Failed(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Say(fmt, ap);
    va_end(ap);
    return false;
}

// Whom to ask: a process by its id, or a bridge server by its instance.
struct Target {
    bool server = false;
    long pid = 0;
    std::string instance;

    std::string Address() const
    {
        return server ? kServerPrefix + instance : kCtlPrefix + std::to_string(pid);
    }
    // How messages name it.
    std::string Label() const
    {
        return server ? "bridge server " + instance : "process " + std::to_string(pid);
    }
    // How a message that the target itself sent starts.
    std::string Tag() const { return server ? "server " + instance : std::to_string(pid); }
};

enum class Command { kPorts, kList, kHelp, kVersion, kWrong };

struct Invocation {
    Command command = Command::kWrong;
    bool json = false;
    Target target;
    std::string wrong; // what is wrong with the command line
};

bool AllDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Invocation Wrong(std::string why)
{
    Invocation inv;
    inv.wrong = std::move(why);
    return inv;
}

// The target of `ports`: the one word given, or the instance after
// --server; a word of digits only is a process id.
Invocation ChooseTarget(Invocation inv, const std::vector<std::string_view> &words, const char *server)
{
    if (words.size() + (server ? 1 : 0) != 2)
        return Wrong(words.size() < 2 && !server ? "ports needs a process id or an instance name"
                                                 : "ports takes one process id or instance name");
    const std::string_view word = server ? std::string_view(server) : words[1];
    if (!server && AllDigits(word)) {
        inv.target.pid = word.size() <= 10 ? std::stol(std::string(word)) : 0;
        if (inv.target.pid < 1 || inv.target.pid > INT32_MAX)
            return Wrong("no process can have the id " + std::string(word));
        return inv;
    }
    if (word.empty() || word.size() > kInstanceMax)
        return Wrong("an instance name has 1 to " + std::to_string(kInstanceMax) + " characters");
    inv.target.server = true;
    inv.target.instance = word;
    return inv;
}

Invocation ReadArguments(int argc, char **argv)
{
    Invocation inv;
    std::vector<std::string_view> words;
    const char *server = nullptr;
    bool optionsDone = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            words.push_back(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "--help" || a == "-h") {
            inv.command = Command::kHelp;
            return inv;
        } else if (a == "--version") {
            inv.command = Command::kVersion;
            return inv;
        } else if (a == "--json") {
            inv.json = true;
        } else if (a == "--server") {
            if (server || i + 1 >= argc)
                return Wrong(server ? "--server given twice" : "--server needs an instance name");
            server = argv[++i];
        } else {
            return Wrong("unknown option " + std::string(a));
        }
    }
    if (words.empty())
        return Wrong("no command given");
    if (words[0] == "list") {
        if (words.size() > 1 || server)
            return Wrong("list takes no target");
        inv.command = Command::kList;
        return inv;
    }
    if (words[0] != "ports")
        return Wrong("unknown command " + std::string(words[0]));
    inv.command = Command::kPorts;
    return ChooseTarget(std::move(inv), words, server);
}

// ---- The exchange ----

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Deadline {
    int64_t atMs = NowMs() + kDeadlineMs;

    int LeftMs() const { return static_cast<int>(std::max<int64_t>(0, atMs - NowMs())); }
};

struct Socket {
    int fd = -1;

    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Waits until fd is ready for `events` or the deadline passes.
bool AwaitReady(int fd, short events, const Deadline &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int left = deadline.LeftMs();
        const int n = poll(&p, 1, left);
        if (n > 0)
            return true;
        if (n == 0 || (errno != EINTR && errno != EAGAIN) || left == 0)
            return false;
    }
}

// Connects to the target's name. A Unix connect waits only while the
// listener's backlog is full, and then no longer than the send timeout.
bool Connect(const Target &t, const Deadline &deadline, Socket &sock)
{
    sock.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0)
        return Failed("cannot make a socket: %s", strerror(errno));
    const int left = std::max(deadline.LeftMs(), 1);
    const timeval tv{left / 1000, (left % 1000) * 1000};
    setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = t.Address();
    memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(sock.fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
        fcntl(sock.fd, F_SETFL, fcntl(sock.fd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    const int err = errno;
    if (err == ECONNREFUSED && !t.server && access(("/proc/" + std::to_string(t.pid)).c_str(), F_OK) != 0)
        Fail("process %ld has no zeip control socket (%s): there is no such process", t.pid, strerror(err));
    else if (err == ECONNREFUSED && !t.server)
        Fail("process %ld has no zeip control socket (%s): is libzeip loaded in it, or is ZEIP_CTL=0 set?", t.pid,
             strerror(err));
    else if (err == ECONNREFUSED)
        Fail("bridge server %s has no zeip control socket (%s): does it run, under this name?", t.instance.c_str(),
             strerror(err));
    else
        Fail("cannot connect to %s at @%s: %s", t.Label().c_str(), name.c_str(), strerror(err));
    return false;
}

// Who holds the name, before anything it says is believed: for a process,
// that process itself (any other could have taken a name that a process
// that ended left free); for a bridge server, an account of ours or root.
bool PeerTrusted(const Target &t, int fd)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return Failed("cannot learn who holds @%s: %s", t.Address().c_str(), strerror(errno));
    if (!t.server && peer.pid != t.pid)
        return Failed("@%s is held by process %d, not by process %ld: refused", t.Address().c_str(),
                      static_cast<int>(peer.pid), t.pid);
    const uid_t me = geteuid();
    if (t.server && me != 0 && peer.uid != me && peer.uid != 0)
        return Failed("@%s is held by uid %u, neither yours (%u) nor root: refused", t.Address().c_str(),
                      static_cast<unsigned>(peer.uid), static_cast<unsigned>(me));
    return true;
}

bool SendRequest(const Target &t, int fd, const Deadline &deadline)
{
    std::string_view rest = kRequest;
    while (!rest.empty()) {
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            rest.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EPIPE || errno == ECONNRESET) {
            return true; // the server has said its last word: it is read next
        } else if (errno != EAGAIN && errno != EINTR) {
            return Failed("cannot ask %s: %s", t.Label().c_str(), strerror(errno));
        } else if (!AwaitReady(fd, POLLOUT, deadline)) {
            return Failed("%s took no request within %d s", t.Label().c_str(), kDeadlineMs / 1000);
        }
    }
    return true;
}

// The answer as it was read: the greeting's pid and version, the column
// names and the port lines, in the order received.
struct Answer {
    int stage = 0; // 0 the greeting is next, 1 the column names, 2 the ports
    std::string pid;
    std::string version;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

enum class Step { kMore, kDone, kFailed };

std::vector<std::string> SplitFields(std::string_view line)
{
    std::vector<std::string> fields;
    for (size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
        fields.emplace_back(line.substr(0, tab));
    fields.emplace_back(line);
    return fields;
}

std::string Printable(std::string_view s);

Step Malformed(const Target &t, const char *fmt, ...) PRINTF_LIKE(2, 3);
Step Malformed(const Target &t, const char *fmt, ...)
{
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    Fail("%s answered what zeipctl cannot read: %s", t.Label().c_str(), Printable(what).c_str());
    return Step::kFailed;
}

Step TakeGreeting(const Target &t, const std::vector<std::string> &f, Answer &a)
{
    if (f.size() < 4 || f[0] != "zeip")
        return Malformed(t, "no zeip greeting");
    if (f[1] != kProtocol)
        return Malformed(t, "protocol %s (this zeipctl speaks %s)", f[1].c_str(), kProtocol);
    if (!AllDigits(f[2]) || f[2].size() > 10 || (f[2].size() > 1 && f[2][0] == '0'))
        return Malformed(t, "the process id \"%s\"", f[2].c_str());
    a.pid = f[2];
    a.version = f[3];
    a.stage = 1;
    return Step::kMore;
}

Step TakeColumns(const Target &t, std::vector<std::string> f, Answer &a)
{
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i].empty())
            return Malformed(t, "an empty column name");
        if (std::find(f.begin(), f.begin() + static_cast<ptrdiff_t>(i), f[i]) != f.begin() + static_cast<ptrdiff_t>(i))
            return Malformed(t, "the column \"%s\" twice", f[i].c_str());
    }
    a.columns = std::move(f);
    a.stage = 2;
    return Step::kMore;
}

// One line of the answer, without its newline.
Step TakeLine(const Target &t, std::string_view line, Answer &a)
{
    std::vector<std::string> f = SplitFields(line);
    if (f[0] == "error") {
        Fail("%s: %s", t.Tag().c_str(), Printable(line.substr(std::min<size_t>(6, line.size()))).c_str());
        return Step::kFailed;
    }
    if (a.stage == 0)
        return TakeGreeting(t, f, a);
    if (a.stage == 1)
        return TakeColumns(t, std::move(f), a);
    if (f[0] == "end") {
        if (f.size() != 2 || !AllDigits(f[1]) || f[1] != std::to_string(a.rows.size()))
            return Malformed(t, "an end line of \"%s\" after %zu ports", f.size() > 1 ? f[1].c_str() : "",
                             a.rows.size());
        return Step::kDone;
    }
    if (f.size() != a.columns.size())
        return Malformed(t, "port line %zu has %zu fields, the column names %zu", a.rows.size() + 1, f.size(),
                         a.columns.size());
    a.rows.push_back(std::move(f));
    return Step::kMore;
}

// Takes the complete lines in `pending`; what is left is a partial line.
Step TakeLines(const Target &t, std::string &pending, Answer &a)
{
    size_t start = 0;
    Step step = Step::kMore;
    for (size_t nl; step == Step::kMore && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > kLineMax)
            return Malformed(t, "a line longer than %zu bytes", kLineMax);
        step = TakeLine(t, std::string_view(pending).substr(start, nl - start), a);
    }
    pending.erase(0, start);
    if (step == Step::kMore && pending.size() > kLineMax)
        return Malformed(t, "a line longer than %zu bytes", kLineMax);
    return step;
}

// Reads up to the end line. Whatever the server does, this ends: by the
// deadline, or when it has sent more than any sound answer holds.
bool ReadAnswer(const Target &t, int fd, const Deadline &deadline, Answer &a)
{
    std::string pending;
    size_t total = 0;
    char chunk[16384];
    for (;;) {
        const Step step = TakeLines(t, pending, a);
        if (step != Step::kMore)
            return step == Step::kDone;
        if (!AwaitReady(fd, POLLIN, deadline))
            return Failed("%s sent no whole answer within %d s (%zu ports read)", t.Label().c_str(),
                          kDeadlineMs / 1000, a.rows.size());
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return Failed("cannot read the answer of %s: %s", t.Label().c_str(), strerror(errno));
        if (n == 0)
            return Failed("the answer of %s is truncated: it closed without the end line (%zu ports read)",
                          t.Label().c_str(), a.rows.size());
        total += static_cast<size_t>(n);
        if (total > kAnswerMax)
            return Failed("%s sent more than %zu MB: refused", t.Label().c_str(), kAnswerMax >> 20);
        pending.append(chunk, static_cast<size_t>(n));
    }
}

// ---- The output ----

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i)
{
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80)
        return 1;
    const size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    uint32_t cp = lead & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Text a terminal shows as text: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 become '?', so that no answer can move the
// cursor or change the terminal.
std::string Printable(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Length(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        const bool control = c < 0x20 || c == 0x7F || c1;
        if (n == 0 || control)
            out += '?';
        else
            out.append(s.substr(i, n));
        i += n ? n : 1;
    }
    return out;
}

// Characters, as a terminal counts them, of a Printable text.
size_t Width(std::string_view s)
{
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The rows under a header of the column names in upper case, each column
// as wide as its widest value, two spaces apart, no space at a line's end.
void PrintTable(const std::vector<std::string> &names, const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::vector<std::string>> lines;
    lines.emplace_back();
    for (const std::string &n : names) {
        std::string upper = Printable(n);
        for (char &c : upper)
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        lines[0].push_back(std::move(upper));
    }
    for (const auto &row : rows) {
        lines.emplace_back();
        for (const std::string &v : row)
            lines.back().push_back(Printable(v));
    }
    std::vector<size_t> widths(names.size(), 0);
    for (const auto &line : lines)
        for (size_t c = 0; c < line.size(); c++)
            widths[c] = std::max(widths[c], Width(line[c]));
    for (const auto &line : lines) {
        std::string out;
        for (size_t c = 0; c < line.size(); c++) {
            out += line[c];
            if (c + 1 < line.size())
                out.append(widths[c] - Width(line[c]) + 2, ' ');
        }
        out += '\n';
        fputs(out.c_str(), stdout);
    }
}

// A JSON string: quotes, backslashes and control characters escaped, and
// a byte that is not UTF-8 replaced by U+FFFD, so that any answer makes
// valid JSON.
void JsonString(std::string &out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Length(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        if (n == 0) {
            out += "\\ufffd";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(s.substr(i, n));
        }
        i += n ? n : 1;
    }
    out += '"';
}

// A value: "-" is null, a number column's plain decimal a number, anything
// else (a column this zeipctl does not know included) a string.
void JsonValue(std::string &out, std::string_view column, std::string_view v)
{
    const bool numeric = std::ranges::find(kNumberColumns, column) != std::end(kNumberColumns);
    if (v == "-")
        out += "null";
    else if (numeric && AllDigits(v) && (v.size() == 1 || v[0] != '0'))
        out.append(v);
    else
        JsonString(out, v);
}

void PrintPortsJson(const Answer &a)
{
    std::string out = "{\"pid\":" + a.pid + ",\"version\":";
    JsonString(out, a.version);
    out += ",\"ports\":[";
    for (size_t r = 0; r < a.rows.size(); r++) {
        out += r ? ",{" : "{";
        for (size_t c = 0; c < a.columns.size(); c++) {
            if (c)
                out += ',';
            JsonString(out, a.columns[c]);
            out += ':';
            JsonValue(out, a.columns[c], a.rows[r][c]);
        }
        out += '}';
    }
    out += "]}\n";
    fputs(out.c_str(), stdout);
}

// What was printed reached standard output.
int Flushed()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        return Fail("cannot write the output: %s", strerror(errno));
    return kDone;
}

// ---- The commands ----

int Ports(const Target &t, bool json)
{
    const Deadline deadline;
    Answer a;
    {
        Socket sock;
        if (!Connect(t, deadline, sock) || !PeerTrusted(t, sock.fd) || !SendRequest(t, sock.fd, deadline) ||
            !ReadAnswer(t, sock.fd, deadline, a))
            return kFailed;
    }
    if (json)
        PrintPortsJson(a);
    else
        PrintTable(a.columns, a.rows);
    return Flushed();
}

// Who has a control socket now: the listening stream sockets whose
// abstract names (shown with a leading '@') start with the prefix.
struct Listening {
    std::vector<long> pids;
    std::vector<std::string> instances;
};

bool FindListening(Listening &found)
{
    FILE *f = fopen("/proc/net/unix", "re");
    if (!f)
        return Fail("cannot read /proc/net/unix: %s", strerror(errno));
    constexpr unsigned long kAcceptsConnections = 0x10000; // __SO_ACCEPTCON
    const std::string prefix = std::string("@") + kCtlPrefix;
    const std::string serverPrefix = std::string("@") + kServerPrefix;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long flags = 0, inode = 0;
        unsigned type = 0, state = 0;
        int at = 0;
        if (sscanf(line, "%*s %*s %*s %lx %x %x %lu %n", &flags, &type, &state, &inode, &at) != 4 ||
            !(flags & kAcceptsConnections) || type != SOCK_STREAM)
            continue;
        std::string_view path(line + at);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.remove_suffix(1);
        if (path.starts_with(serverPrefix) && path.size() > serverPrefix.size())
            found.instances.emplace_back(path.substr(serverPrefix.size()));
        else if (path.starts_with(prefix) && AllDigits(path.substr(prefix.size())) && path.size() - prefix.size() <= 10)
            found.pids.push_back(std::stol(std::string(path.substr(prefix.size()))));
    }
    fclose(f);
    std::sort(found.pids.begin(), found.pids.end());
    found.pids.erase(std::unique(found.pids.begin(), found.pids.end()), found.pids.end());
    std::sort(found.instances.begin(), found.instances.end());
    found.instances.erase(std::unique(found.instances.begin(), found.instances.end()), found.instances.end());
    return true;
}

// The process's command name, or "-" when it is gone or hidden.
std::string CommandName(long pid)
{
    std::string name = "-";
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        char buf[64];
        if (fgets(buf, sizeof buf, f)) {
            name = buf;
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
        }
        fclose(f);
    }
    return name;
}

void PrintListJson(const Listening &found)
{
    std::string out = "{\"processes\":[";
    for (size_t i = 0; i < found.pids.size(); i++) {
        out += (i ? ",{\"pid\":" : "{\"pid\":") + std::to_string(found.pids[i]) + ",\"command\":";
        const std::string name = CommandName(found.pids[i]);
        if (name == "-")
            out += "null";
        else
            JsonString(out, name);
        out += '}';
    }
    out += "],\"servers\":[";
    for (size_t i = 0; i < found.instances.size(); i++) {
        out += i ? ",{\"instance\":" : "{\"instance\":";
        JsonString(out, found.instances[i]);
        out += '}';
    }
    out += "]}\n";
    fputs(out.c_str(), stdout);
}

int List(bool json)
{
    Listening found;
    if (!FindListening(found))
        return kFailed;
    if (json) {
        PrintListJson(found);
        return Flushed();
    }
    std::vector<std::vector<std::string>> rows;
    for (long pid : found.pids)
        rows.push_back({"process", std::to_string(pid), CommandName(pid), "-"});
    for (const std::string &instance : found.instances)
        rows.push_back({"server", "-", "-", instance});
    PrintTable({"kind", "pid", "command", "instance"}, rows);
    return Flushed();
}

} // namespace

int main(int argc, char **argv)
{
    const Invocation inv = ReadArguments(argc, argv);
    switch (inv.command) {
    case Command::kHelp:
        printf("%s\n%s", kUsageText, kHelpText);
        return Flushed();
    case Command::kVersion:
        printf("zeipctl %s\n", ZEIPCTL_VERSION);
        return Flushed();
    case Command::kWrong:
        fprintf(stderr, "zeipctl: %s\n%s", inv.wrong.c_str(), kUsageText);
        return kUsage;
    case Command::kPorts:
        return Ports(inv.target, inv.json);
    case Command::kList:
        return List(inv.json);
    }
    return kUsage;
}
