// Commands per second through the raw and the hex-word entry points, and
// the speed of the hex-word conversion (millions of commands, megabytes of
// text per second), side by side in rounds (see
// rounds.h) with a plain reference each:
//   dispatch      command 1 through UVNTEP, against filling the
//                 configuration record directly;
//   dispatch hex  command 1 as hex-word text through D3NTEP, against a
//                 plain hex decode, the direct fill and a plain hex encode;
//   hex codec     decoding and encoding 16000 bytes in place with no command
//                 between, against a plain nibble-by-nibble codec.
#include "bench/rounds.h"
#include "common/commands.h"
#include "common/hex_codec.h"
#include "core/library.h"
#include "core/service_cmds.h"

#include <zeip/zeip.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the compiler from dropping work whose result nobody reads.
void Keep(const void *p)
{
    asm volatile("" : : "g"(p) : "memory");
}

// A plain codec: one nibble at a time, branching on each character.
int Nibble(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

void PlainDecode(const char *text, unsigned char *bin, size_t n)
{
    for (size_t i = 0; i < n; i++)
        bin[i] = static_cast<unsigned char>(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
}

void PlainEncode(const unsigned char *bin, char *text, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = digits[bin[i] >> 4];
        text[2 * i + 1] = digits[bin[i] & 15];
    }
}

// Runs `op` a batch at a time for one round.
template <typename F>
rounds::Sample Batches(F op)
{
    return rounds::ForOneRound([&] {
        for (int i = 0; i < 100; i++)
            op();
        return 100.0;
    }, rounds::Timing::kThreadCpu);
}

void NoCommand(int32_t, unsigned char *) {}

} // namespace

int main()
{
    char root[] = "/tmp/zeip-bench-XXXXXX";
    setenv("ZEIP_ROOT", mkdtemp(root), 1);
    OnLoadUnload(nullptr, 1, nullptr);

    {
        unsigned char raw[ZEIP_BLOCK_SIZE] = {};
        unsigned char direct[ZEIP_BLOCK_SIZE] = {};
        auto r = rounds::Compare(
            [&] {
                return Batches([&] {
                    zeip_put16(raw, ZEIP_CMD_CONFIG);
                    UVNTEP(sizeof raw, raw);
                    Keep(raw);
                });
            },
            [&] {
                return Batches([&] {
                    CmdConfig(reinterpret_cast<ConfigRecord *>(direct + ZEIP_HEADER_SIZE));
                    Keep(direct);
                });
            });
        r.library /= 1e6;
        r.plain /= 1e6;
        rounds::PrintFigure("dispatch", "M/s", r);
    }
    {
        // All-hex layout: the 90 bytes of the configuration block as text.
        const std::string req = "00" "0001" + std::string(2 * 88, '0');
        std::vector<char> text(req.size() + 1), plainText(req.size() + 1);
        unsigned char bin[90];
        auto r = rounds::Compare(
            [&] {
                return Batches([&] {
                    memcpy(text.data(), req.c_str(), req.size() + 1);
                    PxEntryTbl[ZEIP_PX_HEX_SLOT](text.data());
                    Keep(text.data());
                });
            },
            [&] {
                return Batches([&] {
                    memcpy(plainText.data(), req.c_str(), req.size() + 1);
                    PlainDecode(plainText.data() + 2, bin, sizeof bin);
                    CmdConfig(reinterpret_cast<ConfigRecord *>(bin + ZEIP_HEADER_SIZE));
                    PlainEncode(bin, plainText.data() + 2, sizeof bin);
                    Keep(plainText.data());
                });
            });
        r.library /= 1e6;
        r.plain /= 1e6;
        rounds::PrintFigure("dispatch hex", "M/s", r);
    }
    {
        constexpr size_t n = 16000;
        const std::string req = "00" + std::string(2 * n, 'A');
        std::vector<char> text(req.begin(), req.end());
        text.push_back(0);
        std::vector<char> plainText(2 * n, 'A');
        std::vector<unsigned char> bin(n);
        auto r = rounds::Compare(
            [&] {
                return rounds::ForOneRound([&] {
                    HexWordCall(text.data(), NoCommand);
                    Keep(text.data());
                    return 1.0;
                }, rounds::Timing::kThreadCpu);
            },
            [&] {
                return rounds::ForOneRound([&] {
                    PlainDecode(plainText.data(), bin.data(), n);
                    PlainEncode(bin.data(), plainText.data(), n);
                    Keep(plainText.data());
                    return 1.0;
                }, rounds::Timing::kThreadCpu);
            });
        // From conversions per second to megabytes of text per second.
        r.library *= 2 * n / 1e6;
        r.plain *= 2 * n / 1e6;
        rounds::PrintFigure("hex codec", "MB/s", r);
    }

    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = std::string("rm -rf ") + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
