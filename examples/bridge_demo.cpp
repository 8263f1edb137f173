// A QM host in miniature: loads the bridge client library with dlopen and
// starts a bridge server, sends it commands, or stops it; each step is a
// process of its own, as QM processes are.
//
//   bridge_demo start|call|stop [instance] [path/to/libzeipqmd.so] [path/to/zeipqms]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using InitFn = void (*)(const char *, char *);
using TermFn = void (*)(char *);
using StartFn = void (*)(const char *, const char *, char *);
using StopFn = void (*)(const char *, char *);
using CallFn = int32_t (*)(const char *, char *);

CallFn ZeipCall;
const char *Inst;

// Sends a block given as hex pairs, in the all-hex layout, and shows the
// answer; the answer's bytes come back in `out`.
void Send(const char *what, const std::string &pairs, unsigned char *out)
{
    std::string text = "00" + pairs;
    ZeipCall(Inst, text.data());
    const size_t n = pairs.size() / 2;
    for (size_t k = 0; k < n; k++)
        out[k] = static_cast<unsigned char>(std::stoi(text.substr(2 + 2 * k, 2), nullptr, 16));
    printf("  %-34s -> marker %02X %02X, result %d\n", what, out[0], out[1],
           static_cast<int16_t>(out[2] << 8 | out[3]));
}

uint32_t Be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Calls()
{
    unsigned char b[128];
    Send("get version (110)", "006E0000" + std::string(32, '0'), b);
    printf("      version \"%s\"\n", reinterpret_cast<char *>(b + 4));
    Send("configuration (1)", "00010000" + std::string(2 * 86, '0'), b);
    printf("      %u ports, %u free\n", b[6] << 8 | b[7], Be32(b + 82));
    Send("initialise timed events (69)", "00450000", b);
    // Host queue 2: tag 0xDE40, message 7, due at once.
    Send("queue an event (67)", "00430000" "0002" "0000" "0000DE40" "0007", b);
    Send("wait for an event (66, as polls)", "00420000" "0002" + std::string(20, '0'), b);
    printf("      tag %X, message %u\n", Be32(b + 6), b[10] << 8 | b[11]);
    Send("poll for an event (80)", "00500000" "0002" + std::string(20, '0'), b);
    printf("      nothing more waiting\n");
    Send("unknown command (300)", "012C0000", b);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bridge_demo start|call|stop [instance] [libzeipqmd.so] [zeipqms]\n");
        return 2;
    }
    const std::string step = argv[1];
    Inst = argc > 2 ? argv[2] : "DEMO";
    const char *path = argc > 3 ? argv[3] : "build/lib/libzeipqmd.so";
    const std::string server = argc > 4 ? argv[4] : "build/bin/zeipqms";
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto ZeipInit = reinterpret_cast<InitFn>(dlsym(lib, "ZeipInit"));
    auto ZeipTerm = reinterpret_cast<TermFn>(dlsym(lib, "ZeipTerm"));
    auto ZeipStart = reinterpret_cast<StartFn>(dlsym(lib, "ZeipStart"));
    auto ZeipStop = reinterpret_cast<StopFn>(dlsym(lib, "ZeipStop"));
    ZeipCall = reinterpret_cast<CallFn>(dlsym(lib, "ZeipCall"));
    char res[1024] = "";

    if (step == "start") {
        const std::string cmdline = server + " " + Inst;
        printf("ZeipStart(\"%s\", \"%s\")\n", Inst, cmdline.c_str());
        ZeipStart(Inst, cmdline.c_str(), res);
        printf("  %s\n", res[0] ? res : "started");
        ZeipStart(Inst, cmdline.c_str(), res);
        printf("again: %s\n", res);
    } else if (step == "call") {
        printf("ZeipInit(\"%s\"): %s\n", Inst, (ZeipInit(Inst, res), res[0] ? res : "access open"));
        printf("commands through ZeipCall, process %d:\n", static_cast<int>(getpid()));
        Calls();
        ZeipTerm(res);
        printf("ZeipTerm: %s\n", res[0] ? res : "access closed");
        ZeipTerm(res);
        printf("ZeipTerm again: %s\n", res);
    } else if (step == "stop") {
        printf("ZeipStop(\"%s\")\n", Inst);
        ZeipStop(Inst, res);
        printf("  %s\n", res[0] ? res : "stop requested");
        // The server looks for the request every 200 ms.
        for (int i = 0; i < 50; i++) {
            ZeipInit(Inst, res);
            if (res[0])
                break;
            ZeipTerm(res);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        printf("ZeipInit afterwards: %s\n", res);
    } else {
        fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    return 0;
}
