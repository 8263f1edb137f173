// Commands per second through the raw and the hex-word entry points, and
// the speed of the hex-word conversion, each beside a plain reference:
// filling the configuration record directly, and a straightforward
// nibble-by-nibble hex codec.
#include "common/commands.h"
#include "common/hex_codec.h"
#include "core/library.h"
#include "core/service_cmds.h"

#include <benchmark/benchmark.h>
#include <zeip/zeip.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Library {
    Library() { OnLoadUnload(nullptr, 1, nullptr); }
    ~Library() { OnLoadUnload(nullptr, 0, nullptr); }
};
Library lib;

void BM_ReferenceConfigDirect(benchmark::State &state)
{
    unsigned char b[ZEIP_BLOCK_SIZE] = {};
    for (auto _ : state) {
        CmdConfig(reinterpret_cast<ConfigRecord *>(b + ZEIP_HEADER_SIZE));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceConfigDirect);

void BM_ConfigThroughUVNTEP(benchmark::State &state)
{
    unsigned char b[ZEIP_BLOCK_SIZE] = {};
    for (auto _ : state) {
        zeip_put16(b, ZEIP_CMD_CONFIG);
        UVNTEP(sizeof b, b);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigThroughUVNTEP);

void BM_ConfigThroughHexWord(benchmark::State &state)
{
    // All-hex layout: the 90 bytes of the configuration block as text.
    std::string req = "00" "0001" + std::string(2 * 88, '0');
    std::vector<char> text(req.size() + 1);
    for (auto _ : state) {
        memcpy(text.data(), req.c_str(), req.size() + 1);
        PxEntryTbl[ZEIP_PX_HEX_SLOT](text.data());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigThroughHexWord);

// A plain codec: one nibble at a time, branching on each character.
int Nibble(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

void BM_ReferenceHexCodec(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<char> text(2 * n, 'A');
    std::vector<unsigned char> bin(n);
    static const char digits[] = "0123456789ABCDEF";
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++)
            bin[i] = static_cast<unsigned char>(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
        for (size_t i = 0; i < n; i++) {
            text[2 * i] = digits[bin[i] >> 4];
            text[2 * i + 1] = digits[bin[i] & 15];
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_ReferenceHexCodec)->Arg(16000);

void NoCommand(int32_t, unsigned char *) {}

void BM_HexWordConversion(benchmark::State &state)
{
    // Decoding and encoding of a block in place, without a command between.
    const size_t n = static_cast<size_t>(state.range(0));
    std::string req = "00" + std::string(2 * n, 'A');
    std::vector<char> text(req.size() + 1);
    memcpy(text.data(), req.c_str(), req.size() + 1);
    for (auto _ : state) {
        HexWordCall(text.data(), NoCommand);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_HexWordConversion)->Arg(16000);

} // namespace

BENCHMARK_MAIN();
