// File reads and writes through UVNTEP, side by side in rounds (see
// rounds.h) with plain system calls of the same size:
//   file read   16000-byte exact reads (command 106) through a 16 MB file,
//               from the start again at its end, against read(2) calls of
//               the same size on the same file;
//   file write  16000-byte exact writes (command 114) to a new file, created
//               again every 16 MB, against write(2) calls of the same size.
// Rounds are timed by the wall clock: much of a write's cost falls outside
// the calling thread's CPU time.
#include "bench/rounds.h"
#include "common/commands.h"
#include "core/library.h"

#include <zeip/zeip.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kChunk = ZEIP_READ_LIMIT;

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

void WriteDataFile(const std::string &path)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 131 + i / 7);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; done < kFileSize; done += block.size())
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            abort();
    close(fd);
}

// Reads through the file, from the start again at its end.
void Read(const std::string &root)
{
    const std::string data = root + "/data.bin";
    WriteDataFile(data);
    std::vector<unsigned char> b(ZEIP_HEADER_SIZE + offsetof(zeip_file_handle, buf) + kChunk);
    uint16_t h = OpenCmd(b, ZEIP_CMD_FILE_OPEN, "\\data.bin");
    int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(kChunk);
    auto library = [&] {
        return rounds::ForOneRound([&] {
            SetHandle(b, h);
            if (Call(b, ZEIP_CMD_FILE_READ_EXACT) == 0) {
                SetHandle(b, h);
                Call(b, ZEIP_CMD_FILE_CLOSE);
                h = OpenCmd(b, ZEIP_CMD_FILE_OPEN, "\\data.bin");
            }
            return 1.0;
        });
    };
    auto plain = [&] {
        return rounds::ForOneRound([&] {
            if (read(fd, buf.data(), kChunk) == 0)
                lseek(fd, 0, SEEK_SET);
            return 1.0;
        });
    };
    rounds::Result r = rounds::Compare(library, plain);
    r.library *= kChunk / 1e6;
    r.plain *= kChunk / 1e6;
    rounds::PrintFigure("file read", "MB/s", r);
    SetHandle(b, h);
    Call(b, ZEIP_CMD_FILE_CLOSE);
    close(fd);
    unlink(data.c_str());
}

// Writes a file, created again every kFileSize bytes.
void Write(const std::string &root)
{
    const std::string plainPath = root + "/plain.bin";
    std::vector<unsigned char> b(ZEIP_HEADER_SIZE + offsetof(zeip_file_write, buf) + kChunk);
    std::vector<char> chunk(kChunk, 'w');
    auto create = [&] { return OpenCmd(b, ZEIP_CMD_FILE_CREATE, "\\copy.bin"); };
    uint16_t h = create();
    size_t libDone = 0, plainDone = 0;
    int fd = open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto library = [&] {
        return rounds::ForOneRound([&] {
            if (libDone >= kFileSize) {
                SetHandle(b, h);
                Call(b, ZEIP_CMD_FILE_CLOSE);
                h = create();
                libDone = 0;
            }
            SetHandle(b, h);
            zeip_put16(reinterpret_cast<zeip_file_write *>(b.data() + ZEIP_HEADER_SIZE)->len, kChunk);
            Call(b, ZEIP_CMD_FILE_WRITE_EXACT);
            libDone += kChunk;
            return 1.0;
        });
    };
    auto plain = [&] {
        return rounds::ForOneRound([&] {
            if (plainDone >= kFileSize) {
                close(fd);
                fd = open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                plainDone = 0;
            }
            if (write(fd, chunk.data(), kChunk) == static_cast<ssize_t>(kChunk))
                plainDone += kChunk;
            return 1.0;
        });
    };
    // A round's writes meet the page cache's own work (pages of the file
    // just truncated being freed, write-back) at a different point each
    // time, so single rounds range from 0.6 to 1.5 of each other: more
    // rounds steady the median.
    rounds::Result r = rounds::Compare(library, plain, rounds::RoundCount(61));
    r.library *= kChunk / 1e6;
    r.plain *= kChunk / 1e6;
    rounds::PrintFigure("file write", "MB/s", r);
    SetHandle(b, h);
    Call(b, ZEIP_CMD_FILE_CLOSE);
    close(fd);
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/zeip-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("ZEIP_ROOT", root.c_str(), 1);
    OnLoadUnload(nullptr, 1, nullptr);
    Read(root);
    Write(root);
    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = "rm -rf '" + root + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
