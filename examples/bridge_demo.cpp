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

#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>

namespace {

// The client library is loaded at run time: its exports are reached through
// pointers of the declared types.
decltype(&::ZeipCall) call;
const char *Inst;

// Sends a block given as hex pairs, in the all-hex layout, and shows the
// answer; the answer's bytes come back in `out`.
void Send(const char *what, const std::string &pairs, unsigned char *out)
{
    std::string text = "00" + pairs;
    call(Inst, text.data());
    const size_t n = pairs.size() / 2;
    for (size_t k = 0; k < n; k++)
        out[k] = static_cast<unsigned char>(std::stoi(text.substr(2 + 2 * k, 2), nullptr, 16));
    printf("  %-34s -> marker %02X %02X, result %d\n", what, out[0], out[1],
           static_cast<int16_t>(out[2] << 8 | out[3]));
}

// A block's command code and a zero result word, as hex pairs.
std::string Head(uint16_t code)
{
    char h[9];
    snprintf(h, sizeof h, "%04X0000", code);
    return h;
}

void Calls()
{
    unsigned char b[128];
    const unsigned char *rec = b + ZEIP_HEADER_SIZE;
    Send("get version (110)", Head(ZEIP_CMD_GET_VERSION) + std::string(32, '0'), b);
    printf("      version \"%s\"\n", reinterpret_cast<const char *>(reinterpret_cast<const zeip_get_version *>(rec)->ver));
    Send("configuration (1)", Head(ZEIP_CMD_CONFIG) + std::string(2 * sizeof(zeip_config), '0'), b);
    auto *cfg = reinterpret_cast<const zeip_config *>(rec);
    printf("      %u ports, %u free\n", zeip_get16(cfg->no_ports), zeip_get32(cfg->avail_ports));
    Send("initialise timed events (69)", Head(ZEIP_CMD_EVENT_CLEAR), b);
    // Host queue 2: tag 0xDE40, message 7, due at once (the record's
    // fields: queue, delay, tag, message).
    Send("queue an event (67)", Head(ZEIP_CMD_EVENT_ADD) + "0002" "0000" "0000DE40" "0007", b);
    Send("wait for an event (66, as polls)", Head(ZEIP_CMD_EVENT_WAIT) + "0002" + std::string(20, '0'), b);
    auto *ev = reinterpret_cast<const zeip_event *>(rec);
    printf("      tag %X, message %u\n", zeip_get32(ev->p_no), zeip_get16(ev->msg));
    Send("poll for an event (80)", Head(ZEIP_CMD_EVENT_POLL) + "0002" + std::string(20, '0'), b);
    printf("      nothing more waiting\n");
    Send("unknown command (300)", Head(300), b);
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
    auto init = reinterpret_cast<decltype(&::ZeipInit)>(dlsym(lib, "ZeipInit"));
    auto term = reinterpret_cast<decltype(&::ZeipTerm)>(dlsym(lib, "ZeipTerm"));
    auto start = reinterpret_cast<decltype(&::ZeipStart)>(dlsym(lib, "ZeipStart"));
    auto stop = reinterpret_cast<decltype(&::ZeipStop)>(dlsym(lib, "ZeipStop"));
    call = reinterpret_cast<decltype(&::ZeipCall)>(dlsym(lib, "ZeipCall"));
    char res[ZEIP_BRIDGE_RES_SIZE] = "";

    if (step == "start") {
        const std::string cmdline = server + " " + Inst;
        printf("ZeipStart(\"%s\", \"%s\")\n", Inst, cmdline.c_str());
        start(Inst, cmdline.c_str(), res);
        printf("  %s\n", res[0] ? res : "started");
        start(Inst, cmdline.c_str(), res);
        printf("again: %s\n", res);
    } else if (step == "call") {
        printf("ZeipInit(\"%s\"): %s\n", Inst, (init(Inst, res), res[0] ? res : "access open"));
        printf("commands through ZeipCall, process %d:\n", static_cast<int>(getpid()));
        Calls();
        term(res);
        printf("ZeipTerm: %s\n", res[0] ? res : "access closed");
        term(res);
        printf("ZeipTerm again: %s\n", res);
    } else if (step == "stop") {
        printf("ZeipStop(\"%s\")\n", Inst);
        stop(Inst, res);
        printf("  %s\n", res[0] ? res : "stop requested");
        // The server looks for the request every 200 ms.
        for (int i = 0; i < 50; i++) {
            init(Inst, res);
            if (res[0])
                break;
            term(res);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        printf("ZeipInit afterwards: %s\n", res);
    } else {
        fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    return 0;
}
