// Round trips per second (thousands) through the QM bridge, side by side in rounds (see
// rounds.h) with a raw handshake over shared memory between two processes:
// command 1 (configuration) sent as hex-word text through ZeipCall to a
// bridge server started for the run, against a child process that copies
// the same text back, each side spinning a while (shorter after a spin
// that found nothing) and then sleeping on a futex while it waits for the
// other.
#include "bench/rounds.h"
#include "core/library.h"

#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The client library is loaded at run time: its exports are reached through
// pointers of the declared types.
using StartFn = decltype(&::ZeipStart);
using StopFn = decltype(&::ZeipStop);
using CallFn = decltype(&::ZeipCall);

// The all-hex text of a 90-byte configuration block.
const std::string kConfigText = "00" "0001" + std::string(2 * 88, '0');

// ---- the raw reference

// One request and its answer between two processes, in a shared page.
struct Channel {
    std::atomic<uint32_t> request{0};
    std::atomic<uint32_t> answer{0};
    std::atomic<uint32_t> serverAsleep{0};
    std::atomic<uint32_t> clientAsleep{0};
    char text[512];
};

void FutexWait(std::atomic<uint32_t> *word, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until `word` is no longer `old`: looks for a while first, then
// sleeps with `asleep` raised so that the other side knows to wake it. A
// look that finds nothing halves the next one (down to 2 microseconds), one
// that succeeds restores the full 50: when both processes share one CPU,
// looking only keeps the other side from running.
uint32_t AwaitChange(std::atomic<uint32_t> *word, uint32_t old, std::atomic<uint32_t> *asleep, int64_t *spinNs)
{
    const auto t0 = rounds::Clock::now();
    do {
        for (int i = 0; i < 64; i++) {
            const uint32_t v = word->load(std::memory_order_acquire);
            if (v != old) {
                *spinNs = 50000;
                return v;
            }
            __builtin_ia32_pause();
        }
    } while (rounds::Clock::now() - t0 < std::chrono::nanoseconds(*spinNs));
    *spinNs = std::max<int64_t>(*spinNs / 2, 2000);
    for (;;) {
        asleep->store(1);
        uint32_t v = word->load();
        if (v == old) {
            FutexWait(word, old);
            v = word->load();
        }
        asleep->store(0);
        if (v != old)
            return v;
    }
}

void Post(std::atomic<uint32_t> *word, uint32_t value, std::atomic<uint32_t> *asleep)
{
    word->store(value);
    if (asleep->load())
        FutexWake(word);
}

constexpr uint32_t kQuit = UINT32_MAX;

// Where the clients (this process) and the servers run.
int ClientCpu, ServerCpu;

// The child: answers each request with the text copied back.
[[noreturn]] void Serve(Channel *ch)
{
    char work[sizeof ch->text];
    int64_t spinNs = 50000;
    for (uint32_t seen = 0;;) {
        seen = AwaitChange(&ch->request, seen, &ch->serverAsleep, &spinNs);
        if (seen == kQuit)
            _exit(0);
        memcpy(work, ch->text, sizeof work);
        memcpy(ch->text, work, sizeof work);
        Post(&ch->answer, seen, &ch->clientAsleep);
    }
}

struct RawPeer {
    Channel *ch = nullptr;
    pid_t child = -1;
    uint32_t seq = 0;
    int64_t spinNs = 50000;
    RawPeer()
    {
        // A shared file's pages, as the bridge's own channel uses.
        const int fd = memfd_create("zeip-bench-raw", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, sizeof(Channel)) != 0)
            abort();
        void *p = mmap(nullptr, sizeof(Channel), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ch = new (p) Channel;
        child = fork();
        if (child == 0) {
            rounds::PinThread(ServerCpu);
            Serve(ch);
        }
    }
    ~RawPeer()
    {
        Post(&ch->request, kQuit, &ch->serverAsleep);
        waitpid(child, nullptr, 0);
        munmap(ch, sizeof(Channel));
    }
    void call(char *text, size_t len)
    {
        memcpy(ch->text, text, len);
        const uint32_t old = seq++;
        Post(&ch->request, seq, &ch->serverAsleep);
        AwaitChange(&ch->answer, old, &ch->clientAsleep, &spinNs);
        memcpy(text, ch->text, len);
    }
};

// ---- the bridge

// The core library in this process, and a bridge server with the client
// library to reach it; logs go to a temporary directory.
struct Bridge {
    std::string root;
    std::string name = "BENCH" + std::to_string(getpid());
    void *lib = nullptr;
    CallFn call = nullptr;
    StopFn stop = nullptr;

    Bridge()
    {
        char tmpl[] = "/tmp/zeip-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("ZEIP_ROOT", root.c_str(), 1);
        OnLoadUnload(nullptr, 1, nullptr);
        lib = dlopen(ZEIP_BIN_DIR "/../lib/libzeipqmd.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            fprintf(stderr, "cannot load the client library: %s\n", dlerror());
            return;
        }
        auto start = reinterpret_cast<StartFn>(dlsym(lib, "ZeipStart"));
        stop = reinterpret_cast<StopFn>(dlsym(lib, "ZeipStop"));
        call = reinterpret_cast<CallFn>(dlsym(lib, "ZeipCall"));
        char res[ZEIP_BRIDGE_RES_SIZE] = "";
        // The server inherits the placement it is started with.
        rounds::PinThread(ServerCpu);
        start(name.c_str(), (std::string(ZEIP_BIN_DIR) + "/zeipqms " + name).c_str(), res);
        rounds::PinThread(ClientCpu);
        if (res[0]) {
            fprintf(stderr, "%s\n", res);
            call = nullptr;
        }
    }
    ~Bridge()
    {
        if (stop) {
            char res[ZEIP_BRIDGE_RES_SIZE] = "";
            stop(name.c_str(), res);
        }
        OnLoadUnload(nullptr, 0, nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

} // namespace

int main()
{
    // Each side's client here on one CPU and its server on the other, the
    // way a database process and the bridge server usually run: left to
    // the scheduler, a run found them on one CPU or on two and the figures
    // swung fourfold between the two.
    ClientCpu = rounds::NthCpu(0);
    ServerCpu = rounds::NthCpu(1);
    rounds::PinThread(ClientCpu);
    // The reference child first, while this process has no other threads.
    RawPeer raw;
    Bridge bridge;
    if (!bridge.call)
        return 1;
    std::vector<char> text(kConfigText.size() + 1), rawText(kConfigText.size() + 1);
    bool answered = true;
    std::vector<double> libRates, rawRates; // every round's, the warm-up first
    auto library = [&] {
        const rounds::Sample s = rounds::ForOneRound([&] {
            memcpy(text.data(), kConfigText.c_str(), text.size());
            bridge.call(bridge.name.c_str(), text.data());
            answered &= memcmp(text.data(), "0080E10000", 10) == 0;
            return 1.0;
        });
        libRates.push_back(s.value);
        return s;
    };
    auto plain = [&] {
        const rounds::Sample s = rounds::ForOneRound([&] {
            memcpy(rawText.data(), kConfigText.c_str(), rawText.size());
            raw.call(rawText.data(), rawText.size());
            return 1.0;
        });
        rawRates.push_back(s.value);
        return s;
    };
    rounds::Result r = rounds::Compare(library, plain);
    r.library /= 1e3;
    r.plain /= 1e3;
    rounds::PrintFigure("bridge", "k/s", r);
    // The raw handshake is little more than a cache line passed between two
    // CPUs, and on a virtual machine that costs 150 or 700 ns depending on
    // where the host runs the two CPUs at the time, so the ratio above swings
    // with it. What the bridge adds to each round trip, its own time less the
    // raw one's, hardly does.
    std::vector<double> added;
    for (size_t i = 1; i < libRates.size() && i < rawRates.size(); i++)
        added.push_back(1e6 / libRates[i] - 1e6 / rawRates[i]);
    printf("note bridge: each round trip through the bridge takes %.2f us more than the raw handshake's "
           "(median of the rounds, lowest %.2f, highest %.2f)\n",
           rounds::Median(added), added.empty() ? 0 : *std::min_element(added.begin(), added.end()),
           added.empty() ? 0 : *std::max_element(added.begin(), added.end()));
    if (!answered)
        fprintf(stderr, "bridge: the server did not answer\n");
    return answered ? 0 : 1;
}
