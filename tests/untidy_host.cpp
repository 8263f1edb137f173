// A host program that ends untidily: it loads libzeip.so with dlopen, runs
// the scenario named on its command line and ends the way real hosts end --
// returning from main with ports open, with a thread still waiting for
// events, forking while a thread is busy. It exits 0 when the library did
// what a host may expect, and says what went wrong on standard error.
//
//   untidy_host <path of libzeip.so> <scenario>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using RawEntry = void (*)(int32_t, unsigned char *);

const char *LibPath;
void *Lib;
RawEntry Uv;

[[noreturn]] void Fail(const char *what)
{
    fprintf(stderr, "untidy_host: %s (errno %d)\n", what, errno);
    fflush(stderr);
    _exit(2);
}

void Check(bool ok, const char *what)
{
    if (!ok)
        Fail(what);
}

void Load()
{
    Lib = dlopen(LibPath, RTLD_NOW | RTLD_LOCAL);
    Check(Lib != nullptr, "dlopen");
    Uv = reinterpret_cast<RawEntry>(dlsym(Lib, "UVNTEP"));
    Check(Uv != nullptr, "dlsym UVNTEP");
}

// A command block: code, result word, then the record (big-endian fields).
struct Blk {
    std::vector<unsigned char> b;
    explicit Blk(uint16_t cmd, size_t size = 4 + 1954) : b(size, 0) { put16(0, cmd); }
    void put16(size_t off, uint16_t v)
    {
        b[off] = static_cast<unsigned char>(v >> 8);
        b[off + 1] = static_cast<unsigned char>(v);
    }
    void put32(size_t off, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
    uint16_t get16(size_t off) const { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
    uint16_t call()
    {
        Uv(static_cast<int32_t>(b.size()), b.data());
        return get16(2);
    }
};

constexpr uint32_t kLoopback = 0x7F000001;
// A scenario that takes longer than this hangs: the alarm ends the process.
constexpr unsigned kHangLimitS = 60;

bool IsPort(uint16_t r)
{
    return r > 0 && r < 4096;
}

uint16_t FreePorts()
{
    Blk c(1);
    c.call();
    return static_cast<uint16_t>(c.b[4 + 80] << 8 | c.b[4 + 81]);
}

uint16_t Listen(uint16_t tcpPort)
{
    Blk c(58);
    c.put32(4, kLoopback);
    c.put16(8, tcpPort);
    return c.call();
}

uint16_t Connect(uint16_t tcpPort)
{
    Blk c(64);
    c.put32(10, kLoopback);
    c.put16(14, tcpPort);
    return c.call();
}

uint16_t Arm(uint16_t pno, uint16_t flags)
{
    Blk c(65);
    c.put16(4, pno);
    c.put16(6, flags);
    return c.call();
}

uint16_t Write(uint16_t pno, const void *p, uint16_t n)
{
    Blk c(14, 4 + 4 + n);
    c.put16(4, pno);
    c.put16(6, n);
    memcpy(c.b.data() + 8, p, n);
    return c.call();
}

std::string Read(uint16_t pno)
{
    Blk c(55, 4 + 6 + 16000);
    c.put16(4, pno);
    c.put16(6, 16000);
    const uint16_t n = c.call();
    if (n > 16000)
        return std::string();
    return std::string(reinterpret_cast<char *>(c.b.data() + 10), n);
}

uint16_t Path(uint16_t cmd, const char *path)
{
    Blk c(cmd);
    memcpy(c.b.data() + 6, path, strlen(path) + 1);
    return c.call();
}

// Waits (command 66, up to 10 s) for the next report; the port reported, or
// 0 for none.
uint32_t WaitEvent()
{
    Blk c(66);
    c.put16(4, 0xFFFF);
    c.call();
    return static_cast<uint32_t>(c.b[6]) << 24 | c.b[7] << 16 | c.b[8] << 8 | c.b[9];
}

// A TCP port on loopback that nobody uses now.
uint16_t SparePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    Check(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "bind spare");
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The host's own plain listening socket on loopback; *port gets its port.
int HostListener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    Check(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 16) == 0,
          "host listener");
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// The host's own sockets that stay open.
std::vector<int> HostSockets;

// A library connection to a host socket that reads nothing: *peer gets the
// host's end.
uint16_t ConnectToHost(int *peer)
{
    uint16_t port;
    const int l = HostListener(&port);
    const uint16_t pno = Connect(port);
    Check(IsPort(pno), "open a connection");
    *peer = accept(l, nullptr, nullptr);
    Check(*peer >= 0, "accept the library's connection");
    HostSockets.push_back(*peer);
    close(l);
    return pno;
}

// Every kind of resource a host can hold: a listening port with a
// connection waiting to be taken, an established connection with output
// queued, a UDP port, timed events and inactivity timers, a file open for
// writing and one for reading, an open listing.
void OpenEverything()
{
    const uint16_t tcpPort = SparePort();
    const uint16_t listener = Listen(tcpPort);
    Check(IsPort(listener), "listen");
    const uint16_t waiting = Connect(tcpPort); // accepted into the listener's ring
    Check(IsPort(waiting), "connect to the listener");

    int peer;
    const uint16_t conn = ConnectToHost(&peer);
    static const std::vector<unsigned char> chunk(16000, 'x');
    // Until the ring refuses more (or 3.2 MB are queued).
    for (int i = 0; i < 200 && Write(conn, chunk.data(), 16000) == 16000; i++) {
    }

    Blk udp(61);
    udp.put32(4, kLoopback);
    Check(IsPort(udp.call()), "UDP port");

    Blk timer(67);
    timer.put16(4, 3);
    timer.put16(6, 3600);
    timer.put16(10, 7);
    Check(timer.call() == 0, "timed event");
    Blk idle(82);
    idle.put16(4, conn);
    idle.b[6] = 1;
    idle.b[8] = 9;
    idle.put16(10, 3600);
    Check(idle.call() == 0, "inactivity timer");

    const std::string readable = std::string(getenv("ZEIP_ROOT")) + "/readable.txt";
    FILE *f = fopen(readable.c_str(), "w");
    Check(f && fputs("hello", f) >= 0 && fclose(f) == 0, "a file to read");
    Check(Path(103, "\\readable.txt") < 100, "open a file");
    const uint16_t w = Path(111, "\\written.txt");
    Check(w < 100, "create a file");
    Blk wr(112);
    wr.put16(4, w);
    wr.put16(6, 5);
    memcpy(wr.b.data() + 8, "hello", 5);
    Check(wr.call() == 5, "write the file");
    Check(Path(100, "\\*.*") < 100, "open a listing");
    // The host's end of the connection stays open, unread, to the end.
}

// Waits until thread `tid` sleeps in a futex or in the readiness set (a lone
// waiter of command 66 waits there): the waiter is then inside its wait (or
// queued for the lock it takes after the wait).
void AwaitSleepingInWait(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 100000; i++) {
        char buf[64] = {};
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            const int call = n > 0 ? atoi(buf) : -1;
            if (call == SYS_futex || call == SYS_epoll_wait || call == SYS_epoll_pwait)
                return;
        }
        sched_yield();
    }
    Fail("the waiter never went to sleep");
}

struct Waiter {
    std::atomic<pid_t> tid{0};
    std::thread t;
    unsigned char answer[4 + 12 + 2]; // the block, and two bytes past it
    void Start()
    {
        t = std::thread([this] {
            memset(answer, 0x5A, sizeof answer);
            answer[0] = 0;
            answer[1] = 66;
            answer[4] = 0xFF; // kEventTimerQueue
            answer[5] = 0xFF;
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            Uv(4 + 12, answer);
        });
        while (tid.load() == 0)
            sched_yield();
        AwaitSleepingInWait(tid.load());
    }
};

int ExitWithEverythingOpen()
{
    Load();
    OpenEverything();
    return 0; // no dlclose: the loader unloads at exit
}

int ExitWhileWaiting()
{
    Load();
    OpenEverything();
    static Waiter w[3];
    for (Waiter &x : w)
        x.Start();
    // Detached so that exit does not wait for them; the library must.
    for (Waiter &x : w)
        x.t.detach();
    return 0;
}

int UnloadWhileWaiting()
{
    Load();
    OpenEverything();
    Waiter w[3];
    for (Waiter &x : w)
        x.Start();
    Check(dlclose(Lib) == 0, "dlclose");
    for (Waiter &x : w) {
        x.t.join();
        // Left with answer 0 and a zeroed record.
        Check(x.answer[0] == 0x80 && x.answer[1] == 0xE1, "waiter's block done");
        Check(x.answer[2] == 0 && x.answer[3] == 0, "waiter's answer 0");
        for (int i = 4; i < 16; i++)
            Check(x.answer[i] == 0, "waiter's record zeroed");
        Check(x.answer[16] == 0x5A && x.answer[17] == 0x5A, "nothing written past the block");
    }
    return 0;
}

int ReloadWithEverythingOpen()
{
    const uint16_t tcpPort = SparePort();
    Load();
    OpenEverything();
    Check(IsPort(Listen(tcpPort)), "listen before reload");
    Check(dlclose(Lib) == 0, "dlclose");
    Load();
    Check(FreePorts() == 4096, "every port free after reload");
    Check(IsPort(Listen(tcpPort)), "the same TCP port again after reload");
    OpenEverything();
    Check(dlclose(Lib) == 0, "second dlclose");
    Load();
    return 0;
}

// Forks while a host thread keeps calling. Every child ends (half of them
// without a call, half after using a library of their own); the parent's
// connection is untouched by all of them.
int ForkWhileBusy()
{
    Load();
    OpenEverything();
    int peer;
    const uint16_t conn = ConnectToHost(&peer);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            Write(conn, "b", 1);
            Blk poll(80);
            poll.put16(4, 0xFFFF);
            poll.call();
            FreePorts();
        }
    });
    std::vector<pid_t> kids;
    for (int i = 0; i < 16; i++) {
        pid_t pid = fork();
        Check(pid >= 0, "fork");
        if (pid == 0) {
            alarm(kHangLimitS);
            if (i % 2 == 0)
                exit(0); // ends without a call, through the library's unload
            // A library of its own: no ports of the parent's, a working loop.
            if (FreePorts() != 4096)
                Fail("the child sees the parent's ports");
            int mine;
            const uint16_t c = ConnectToHost(&mine);
            Arm(c, 4); // report "connected"
            if (WaitEvent() != c)
                Fail("the child's loop did not report its connection");
            Check(Write(c, "kid", 3) == 3, "the child writes");
            char got[3];
            Check(recv(mine, got, 3, MSG_WAITALL) == 3 && memcmp(got, "kid", 3) == 0,
                  "the child's peer reads");
            exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        // A child that hangs keeps this wait until the alarm ends the host.
        int st = 0;
        Check(waitpid(pid, &st, 0) == pid, "waitpid");
        Check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a child failed");
    }
    stop = true;
    busy.join();
    // The parent's connection: data both ways, then a graceful close that
    // its peer sees as end of stream, not as a reset.
    Check(send(peer, "ping", 4, 0) == 4, "peer sends");
    std::string in;
    while (in.find("ping") == std::string::npos) {
        Arm(conn, 1);
        Check(WaitEvent() == conn, "the parent's connection reports input");
        in += Read(conn);
    }
    Blk close56(56);
    close56.put16(4, conn);
    close56.call();
    // Skip everything queued (the 'x' backlog and the busy thread's bytes)
    // up to the end of stream.
    char buf[65536];
    for (;;) {
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        if (n == 0)
            break;
        Check(n > 0, "the peer's connection was reset");
    }
    return 0;
}

// The clock seam is inert in the shipped library: moving a clock object
// named in ZEIP_CLOCK_SEAM does not make a timed event fall due.
int SeamIsInert()
{
    const std::string name = "/zeip-untidy-seam-" + std::to_string(getpid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    Check(fd >= 0 && ftruncate(fd, 8) == 0, "clock object");
    auto *offset = static_cast<std::atomic<int64_t> *>(
        mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    setenv("ZEIP_CLOCK_SEAM", name.c_str() + 1, 1);
    Load();
    Blk timer(67);
    timer.put16(4, 0);
    timer.put16(6, 60);
    timer.put16(10, 5);
    Check(timer.call() == 0, "timed event");
    bool fell = false;
    for (int i = 0; i < 5 && !fell; i++) {
        offset->fetch_add(20000); // 20 s a step: gaps over 30 s are not counted
        Blk poll(80);
        poll.put16(4, 0);
        fell = poll.call() == 1;
    }
    shm_unlink(name.c_str());
    Check(!fell, "the environment moved the library's clock");
    return 0;
}

// The library's descriptors stay above 1023 when the limit allows, so
// select() on the host's own descriptors keeps working.
int DescriptorsStayHigh()
{
    Load(); // raises the soft limit
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1200) {
        printf("skipped: open-file limit %llu\n", static_cast<unsigned long long>(rl.rlim_cur));
        return 0;
    }
    std::vector<int> hostFds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            hostFds.push_back(atoi(e->d_name));
    closedir(d);
    OpenEverything();
    int peer;
    ConnectToHost(&peer);
    hostFds.insert(hostFds.end(), HostSockets.begin(), HostSockets.end());
    int low = 0;
    d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = atoi(e->d_name);
        bool host = fd == dirfd(d);
        for (int h : hostFds)
            host = host || h == fd;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            continue;
        const bool libraryKind = strncmp(target, "socket:", 7) == 0 ||
                                 strstr(target, "eventpoll") || strstr(target, "eventfd");
        if (!host && libraryKind && fd < 1024) {
            fprintf(stderr, "untidy_host: library descriptor %d (%s) below 1024\n", fd, target);
            low++;
        }
    }
    closedir(d);
    Check(low == 0, "library descriptors in the select() range");
    const int mine = socket(AF_INET, SOCK_STREAM, 0);
    Check(mine >= 0 && mine < 1024, "the host's own socket is low");
    return 0;
}

// The exit status that tells the test a scenario could not run here.
constexpr int kSkipped = 77;

int Skip(const char *why)
{
    fprintf(stderr, "untidy_host: skipped: %s (errno %d)\n", why, errno);
    return kSkipped;
}

// A name that is in no hosts file: its lookup goes to the name server.
constexpr char kSilentName[] = "name-server-down.zeip.test";

// The UDP socket that plays the name server: it takes the queries and
// answers only when told to.
int NameServer = -1;

bool WriteFile(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    return f && fputs(text, f) >= 0 && fclose(f) == 0;
}

// Makes every lookup of a name outside the hosts file wait on a name server
// that does not answer: this process gets a mount namespace of its own in
// which /etc/resolv.conf names a loopback address where NameServer takes
// the queries, with a timeout of 30 seconds and two tries. Must run before
// the process has other threads. False where that is not allowed here.
bool SilentNameServer()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    uint32_t addr = 0;
    for (uint32_t i = 0; i < 64 && NameServer < 0; i++) {
        addr = 0x7F350000 | ((static_cast<uint32_t>(getpid()) + i * 7919) & 0xFFFF);
        if ((addr & 0xFF) == 0 || (addr & 0xFF) == 0xFF)
            continue;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        a.sin_port = htons(53);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            NameServer = s;
        else
            close(s);
    }
    if (NameServer < 0)
        return false;
    char conf[128];
    snprintf(conf, sizeof conf, "nameserver %u.%u.%u.%u\noptions timeout:30 attempts:2\n", addr >> 24,
             addr >> 16 & 0xFF, addr >> 8 & 0xFF, addr & 0xFF);
    const std::string dir = getenv("ZEIP_ROOT");
    return WriteFile(dir + "/resolv.conf", conf) && WriteFile(dir + "/nsswitch.conf", "hosts: files dns\n") &&
           mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
           mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Waits until a query has reached the silent name server: a lookup is then
// inside the system resolver.
void AwaitQuery()
{
    pollfd p{NameServer, POLLIN, 0};
    Check(poll(&p, 1, 20000) == 1, "no query reached the name server");
}

std::vector<pid_t> ThreadIds()
{
    std::vector<pid_t> ids;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
    closedir(d);
    return ids;
}

// Whether every thread of the process now was there in `before`.
bool OnlyThreadsOf(const std::vector<pid_t> &before)
{
    for (pid_t id : ThreadIds()) {
        bool known = false;
        for (pid_t b : before)
            known = known || b == id;
        if (!known)
            return false;
    }
    return true;
}

// The name server answers every query "no such name" until `done` holds.
template <typename Done> void AnswerQueriesUntil(Done done)
{
    while (!done()) {
        pollfd p{NameServer, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        unsigned char q[512];
        sockaddr_storage from;
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(NameServer, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 12)
            continue;
        q[2] |= 0x80;                                       // a response
        q[3] = static_cast<unsigned char>(0x80 | 3); // recursion available, no such name
        sendto(NameServer, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

// Command 124 for `name`: the result word; *text gets the addresses.
uint16_t Resolve(const char *name, uint8_t family, uint16_t ms, std::string *text = nullptr)
{
    Blk c(124);
    c.put16(4, ms);
    c.b[6] = family;
    const size_t n = strlen(name);
    c.put16(8, static_cast<uint16_t>(n));
    memcpy(c.b.data() + 10, name, n);
    const uint16_t r = c.call();
    if (text && r < 0x8000)
        *text = std::string(reinterpret_cast<char *>(c.b.data() + 10), c.get16(8));
    return r;
}

// Command 120 to `name` on TCP port `port`, with TLS context `tls` (0 plain).
uint16_t OpenByName(const char *name, uint16_t port, uint16_t tls)
{
    Blk c(120);
    c.put16(4, port);
    c.put16(12, tls);
    const size_t n = strlen(name);
    c.put16(16, static_cast<uint16_t>(n));
    memcpy(c.b.data() + 18, name, n);
    return c.call();
}

// Lookups stuck in the system resolver at unload or exit: a host waiting
// in 124 has answered "resolver failed" after its 200 ms, a connection by
// name still waits for its addresses. Unload and exit leave both lookups
// behind at once; after the unload the name server answers at last, and
// the lookups end without touching the library that is gone.
int LookupStuck(bool unload)
{
    if (!SilentNameServer())
        return Skip("no mount namespace and name server of this process's own");
    Load();
    const std::vector<pid_t> threads = ThreadIds();
    Check(Resolve(kSilentName, 0, 200) == 0xFFEB, "124 answers the resolver failed in time");
    Check(IsPort(OpenByName(kSilentName, 80, 0)), "connect by name");
    AwaitQuery();
    if (!unload)
        return 0;
    Check(dlclose(Lib) == 0, "dlclose");
    AnswerQueriesUntil([&] { return OnlyThreadsOf(threads); });
    return 0;
}

int UnloadWhileLookupStuck()
{
    return LookupStuck(true);
}

int ExitWhileLookupStuck()
{
    return LookupStuck(false);
}

// A TLS handshake half done at unload or exit: the library's ClientHello
// has reached a peer that accepted the connection and never answers.
int TlsHalfDone(bool unload)
{
    Load();
    uint16_t port;
    const int l = HostListener(&port);
    Blk ctx(130);
    ctx.put16(6, 2); // a client, no verification
    const uint16_t tls = ctx.call();
    Check(tls >= 1 && tls <= 64, "TLS client context");
    Check(IsPort(OpenByName("127.0.0.1", port, tls)), "connect with TLS");
    const int peer = accept(l, nullptr, nullptr);
    Check(peer >= 0, "accept the library's connection");
    pollfd p{peer, POLLIN, 0};
    Check(poll(&p, 1, 20000) == 1, "the ClientHello never came");
    if (unload)
        Check(dlclose(Lib) == 0, "dlclose");
    return 0;
}

int UnloadWhileTlsHalfDone()
{
    return TlsHalfDone(true);
}

int ExitWhileTlsHalfDone()
{
    return TlsHalfDone(false);
}

// A connection attempt of 120 in flight at unload or exit: the listener's
// queue is full, so the library's SYN gets no answer.
int AttemptInFlight(bool unload)
{
    Load();
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    Check(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(l, 0) == 0, "listener");
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    // One connection fills a queue of length 0.
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    Check(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "fill the queue");
    Check(IsPort(OpenByName("127.0.0.1", ntohs(a.sin_port), 0)), "connect by address text");
    if (unload)
        Check(dlclose(Lib) == 0, "dlclose");
    return 0;
}

int UnloadWhileAttemptInFlight()
{
    return AttemptInFlight(true);
}

int ExitWhileAttemptInFlight()
{
    return AttemptInFlight(false);
}

// Fork while a host thread waits in 124 for a lookup stuck in the system
// resolver: the child has a library of its own that looks names up and
// ends at once; the parent's lookup answers when the name server does.
int ForkWhileLookingUp()
{
    if (!SilentNameServer())
        return Skip("no mount namespace and name server of this process's own");
    Load();
    std::atomic<uint16_t> parentResult{0};
    std::thread waiter([&] { parentResult = Resolve(kSilentName, 0, 30000); });
    AwaitQuery();
    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        alarm(kHangLimitS);
        std::string text;
        if (Resolve("localhost", 4, 5000, &text) != 1 || text != "127.0.0.1")
            Fail("the child's lookup of localhost");
        if (Resolve(kSilentName, 0, 100) != 0xFFEB)
            Fail("the child's lookup of the silent name");
        exit(0); // with its own lookup stuck, through the library's unload
    }
    int st = 0;
    Check(waitpid(pid, &st, 0) == pid, "waitpid");
    Check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the child failed");
    AnswerQueriesUntil([&] { return parentResult.load() != 0; });
    waiter.join();
    Check(parentResult.load() == 0xFFEC, "the parent's lookup answers the name unknown");
    return 0;
}

struct Scenario {
    const char *name;
    int (*run)();
};

constexpr Scenario kScenarios[] = {
    {"exit-open", ExitWithEverythingOpen},
    {"exit-waiting", ExitWhileWaiting},
    {"unload-waiting", UnloadWhileWaiting},
    {"reload-open", ReloadWithEverythingOpen},
    {"fork-busy", ForkWhileBusy},
    {"seam-inert", SeamIsInert},
    {"descriptors-high", DescriptorsStayHigh},
    {"unload-lookup", UnloadWhileLookupStuck},
    {"exit-lookup", ExitWhileLookupStuck},
    {"unload-tls-handshake", UnloadWhileTlsHalfDone},
    {"exit-tls-handshake", ExitWhileTlsHalfDone},
    {"unload-attempt", UnloadWhileAttemptInFlight},
    {"exit-attempt", ExitWhileAttemptInFlight},
    {"fork-lookup", ForkWhileLookingUp},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: untidy_host <libzeip.so> <scenario>\n");
        return 2;
    }
    LibPath = argv[1];
    alarm(kHangLimitS);
    for (const Scenario &s : kScenarios)
        if (strcmp(s.name, argv[2]) == 0)
            return s.run();
    fprintf(stderr, "untidy_host: no scenario %s\n", argv[2]);
    return 2;
}
