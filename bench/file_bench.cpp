// Reading a 100 MB file with the exact read (command 106) through UVNTEP,
// beside cat reading the same file to /dev/null in the same run, and
// writing it with the exact write (command 114), beside plain write(2)
// calls of the same size. The ratios are reported as the counters
// "vs_cat" and "vs_write" (1.0 = as fast as the reference).
#include "common/commands.h"
#include "core/library.h"

#include <benchmark/benchmark.h>
#include <zeip/zeip.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kFileSize = 100u << 20;
constexpr size_t kChunk = ZEIP_READ_LIMIT;
using Clock = std::chrono::steady_clock;

// A temporary ZEIP_ROOT holding the test file, removed at exit.
struct Files {
    std::string root;
    std::string data; // the 100 MB file
    std::string copy; // written by the benchmarks
    Files()
    {
        char tmpl[] = "/tmp/zeip-bench-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("ZEIP_ROOT", root.c_str(), 1);
        data = root + "/data.bin";
        copy = root + "/copy.bin";
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 131 + i / 7);
        const int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < kFileSize; done += block.size())
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                abort();
        close(fd);
    }
    ~Files()
    {
        unlink(data.c_str());
        unlink(copy.c_str());
        rmdir(root.c_str());
    }
};
Files files;

struct Library {
    Library() { OnLoadUnload(nullptr, 1, nullptr); }
    ~Library() { OnLoadUnload(nullptr, 0, nullptr); }
};
Library lib;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// cat of the file to /dev/null, as a separate process; its wall time.
double CatSeconds()
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char cat[] = "cat";
    std::vector<char> path(files.data.begin(), files.data.end());
    path.push_back(0);
    char *argv[] = {cat, path.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0)
        abort();
    int status;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    posix_spawn_file_actions_destroy(&fa);
    return Seconds(t1 - t0);
}

uint16_t Call(std::vector<unsigned char> &b, uint16_t cmd)
{
    zeip_put16(b.data(), cmd);
    UVNTEP(static_cast<int32_t>(b.size()), b.data());
    return zeip_get16(reinterpret_cast<const zeip_header *>(b.data())->result);
}

zeip_file_handle *File(std::vector<unsigned char> &b)
{
    return reinterpret_cast<zeip_file_handle *>(b.data() + ZEIP_HEADER_SIZE);
}

uint16_t OpenCmd(std::vector<unsigned char> &b, uint16_t cmd, const char *path)
{
    strcpy(reinterpret_cast<char *>(File(b)->buf), path);
    return Call(b, cmd);
}

void SetHandle(std::vector<unsigned char> &b, uint16_t h)
{
    zeip_put16(File(b)->handle, h);
}

void BM_ReadxThroughUVNTEP(benchmark::State &state)
{
    std::vector<unsigned char> b(ZEIP_HEADER_SIZE + offsetof(zeip_file_handle, buf) + kChunk);
    double ours = 0, cat = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const uint16_t h = OpenCmd(b, ZEIP_CMD_FILE_OPEN, "\\data.bin");
        size_t total = 0;
        for (;;) {
            SetHandle(b, h);
            const uint16_t n = Call(b, ZEIP_CMD_FILE_READ_EXACT);
            if (n == 0)
                break;
            total += n;
        }
        SetHandle(b, h);
        Call(b, ZEIP_CMD_FILE_CLOSE);
        const double s = Seconds(Clock::now() - t0);
        if (total != kFileSize)
            state.SkipWithError("short read");
        state.SetIterationTime(s);
        ours += s;
        cat += CatSeconds();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["vs_cat"] = cat / ours;
    state.counters["cat_MB/s"] = static_cast<double>(state.iterations() * kFileSize) / cat / 1e6;
}
BENCHMARK(BM_ReadxThroughUVNTEP)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_WritexThroughUVNTEP(benchmark::State &state)
{
    std::vector<unsigned char> b(ZEIP_HEADER_SIZE + offsetof(zeip_file_write, buf) + kChunk);
    std::vector<char> chunk(kChunk, 'w');
    double ours = 0, direct = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const uint16_t h = OpenCmd(b, ZEIP_CMD_FILE_CREATE, "\\copy.bin");
        for (size_t done = 0; done < kFileSize; done += kChunk) {
            const size_t n = std::min(kChunk, kFileSize - done);
            SetHandle(b, h);
            zeip_put16(reinterpret_cast<zeip_file_write *>(b.data() + ZEIP_HEADER_SIZE)->len, static_cast<uint16_t>(n));
            if (Call(b, ZEIP_CMD_FILE_WRITE_EXACT) != n)
                state.SkipWithError("short write");
        }
        SetHandle(b, h);
        Call(b, ZEIP_CMD_FILE_CLOSE);
        const double s = Seconds(Clock::now() - t0);
        state.SetIterationTime(s);
        ours += s;

        // The same writes straight to the file, as the reference.
        const auto t1 = Clock::now();
        const int fd = open(files.copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; done < kFileSize; done += kChunk) {
            const size_t n = std::min(kChunk, kFileSize - done);
            if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
                state.SkipWithError("reference write failed");
        }
        close(fd);
        direct += Seconds(Clock::now() - t1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    state.counters["vs_write"] = direct / ours;
}
BENCHMARK(BM_WritexThroughUVNTEP)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
