// Encryption and decryption of 16000-byte texts with three-key triple DES
// through commands 87 and 88, beside OpenSSL's own triple-DES ECB (EVP) on
// the same data in the same run. The run ends with the commands' speed as a
// share of the reference's.
#include "core/library.h"

#include <benchmark/benchmark.h>
#include <zeip/zeip.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct Library {
    Library() { OnLoadUnload(nullptr, 1, nullptr); }
    ~Library() { OnLoadUnload(nullptr, 0, nullptr); }
};
Library lib;

constexpr int kLen = 16000;
// Room for the largest quoted answer.
constexpr size_t kBlock = ZEIP_HEADER_SIZE + offsetof(zeip_des_text, str) + 2 * 16384;
constexpr uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                              0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};

const std::vector<uint8_t> &Text()
{
    static const std::vector<uint8_t> t = [] {
        std::mt19937 rng(1);
        std::vector<uint8_t> v(kLen);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return t;
}

void SetLevel3()
{
    unsigned char b[ZEIP_HEADER_SIZE + sizeof(zeip_des_set_key)] = {};
    auto *k = reinterpret_cast<zeip_des_set_key *>(b + ZEIP_HEADER_SIZE);
    zeip_put16(b, ZEIP_CMD_DES_SET_KEY);
    zeip_put16(k->level, 3);
    memcpy(k->key, kKey, sizeof kKey);
    UVNTEP(sizeof b, b);
}

// Sends `len` bytes of `text` with command `cmd`; answers the result.
uint16_t Command(std::vector<unsigned char> &b, uint16_t cmd, const uint8_t *text, size_t len)
{
    auto *t = reinterpret_cast<zeip_des_text *>(b.data() + ZEIP_HEADER_SIZE);
    zeip_put16(b.data(), cmd);
    zeip_put16(t->len, static_cast<uint16_t>(len));
    memcpy(t->str, text, len);
    UVNTEP(static_cast<int32_t>(b.size()), b.data());
    return zeip_get16(reinterpret_cast<const zeip_header *>(b.data())->result);
}

void Evp(benchmark::State &state, bool enc)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, kKey, nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(kLen + 8);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, Text().data(), kLen);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kLen);
}

void BM_ReferenceEvpEncrypt(benchmark::State &state)
{
    Evp(state, true);
}
BENCHMARK(BM_ReferenceEvpEncrypt);

void BM_EncryptThroughCmd87(benchmark::State &state)
{
    SetLevel3();
    std::vector<unsigned char> b(kBlock);
    for (auto _ : state) {
        if (Command(b, ZEIP_CMD_DES_ENCRYPT, Text().data(), kLen) == ZEIP_RESULT_REFUSED)
            state.SkipWithError("command 87 refused the text");
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK(BM_EncryptThroughCmd87);

void BM_ReferenceEvpDecrypt(benchmark::State &state)
{
    Evp(state, false);
}
BENCHMARK(BM_ReferenceEvpDecrypt);

void BM_DecryptThroughCmd88(benchmark::State &state)
{
    SetLevel3();
    std::vector<unsigned char> b(kBlock);
    const uint16_t qlen = Command(b, ZEIP_CMD_DES_ENCRYPT, Text().data(), kLen);
    const std::vector<uint8_t> quoted(b.begin() + 6, b.begin() + 6 + qlen);
    for (auto _ : state) {
        if (Command(b, ZEIP_CMD_DES_DECRYPT, quoted.data(), quoted.size()) != kLen)
            state.SkipWithError("command 88 did not return the text");
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK(BM_DecryptThroughCmd88);

// Prints as usual and keeps each benchmark's bytes per second.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && it != r.counters.end())
                rate[r.benchmark_name()] = it->second.value;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto share = [&](const char *ours, const char *ref, const char *what) {
        if (rep.rate.count(ours) && rep.rate.count(ref) && rep.rate[ref] > 0)
            printf("%s: %.0f%% of OpenSSL's triple-DES ECB (%.1f against %.1f MB/s)\n", what,
                   100.0 * rep.rate[ours] / rep.rate[ref], rep.rate[ours] / 1e6, rep.rate[ref] / 1e6);
    };
    share("BM_EncryptThroughCmd87", "BM_ReferenceEvpEncrypt", "Encryption through command 87");
    share("BM_DecryptThroughCmd88", "BM_ReferenceEvpDecrypt", "Decryption through command 88");
    return 0;
}
