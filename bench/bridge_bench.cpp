// Round trips per second through the QM bridge, beside the same command in
// one process: command 1 (configuration) sent as hex-word text through
// ZeipCall to a bridge server started for the run, against the raw block
// through UVNTEP and the hex-word text through D3NTEP in this process.
#include "core/library.h"

#include <benchmark/benchmark.h>
#include <zeip/zeip.h>
#include <zeip/zeip_bridge.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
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

// The core library in this process, and a bridge server with the client
// library to reach it, for the whole run; logs go to a temporary directory.
struct Setup {
    std::string root;
    std::string name = "BENCH" + std::to_string(getpid());
    void *lib = nullptr;
    CallFn call = nullptr;
    StopFn stop = nullptr;

    Setup()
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
        start(name.c_str(), (std::string(ZEIP_BIN_DIR) + "/zeipqms " + name).c_str(), res);
        if (res[0]) {
            fprintf(stderr, "%s\n", res);
            call = nullptr;
        }
    }
    ~Setup()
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
Setup setup;

void BM_ConfigThroughUVNTEP(benchmark::State &state)
{
    unsigned char b[ZEIP_HEADER_SIZE + sizeof(zeip_config)] = {};
    for (auto _ : state) {
        zeip_put16(b, ZEIP_CMD_CONFIG);
        UVNTEP(sizeof b, b);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigThroughUVNTEP);

void BM_ConfigThroughD3NTEP(benchmark::State &state)
{
    std::vector<char> text(kConfigText.size() + 1);
    for (auto _ : state) {
        memcpy(text.data(), kConfigText.c_str(), text.size());
        PxEntryTbl[ZEIP_PX_HEX_SLOT](text.data());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigThroughD3NTEP);

void BM_ConfigThroughBridge(benchmark::State &state)
{
    if (!setup.call) {
        state.SkipWithError("no bridge server");
        return;
    }
    std::vector<char> text(kConfigText.size() + 1);
    for (auto _ : state) {
        memcpy(text.data(), kConfigText.c_str(), text.size());
        setup.call(setup.name.c_str(), text.data());
        benchmark::DoNotOptimize(text.data());
    }
    if (memcmp(text.data(), "0080E10000", 10) != 0)
        state.SkipWithError("the bridge did not answer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigThroughBridge)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
