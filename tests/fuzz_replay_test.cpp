// Every seed of the fuzz corpus and every crash the fuzzer has found, run
// again through the fuzz harness: what once took the library down must not
// do it again, and the seeds must keep reaching every command family through
// every entry point.
#include "harness.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> InputsIn(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zfuzz::Setup(); }
    static void TearDownTestSuite() { zfuzz::Teardown(); }

    // Runs every input of `dir`; what they reached, together.
    static zfuzz::Stats Replay(const std::string &dir)
    {
        zfuzz::Stats all;
        for (const std::string &path : InputsIn(dir)) {
            SCOPED_TRACE(path);
            const std::vector<uint8_t> in = Contents(path);
            const zfuzz::Stats st = zfuzz::RunInput(in.data(), in.size());
            EXPECT_EQ(st.unanswered, 0) << "blocks came back without the done marker";
            all.blocks += st.blocks;
            all.codes.insert(st.codes.begin(), st.codes.end());
            all.entries.insert(st.entries.begin(), st.entries.end());
        }
        return all;
    }
};

TEST_F(FuzzReplay, CorpusReachesEveryCommandFamilyThroughEveryEntryPoint)
{
    const zfuzz::Stats st = Replay(ZEIP_FUZZ_DIR "/corpus");
    const uint16_t families[] = {1,   89,  110, 35,  3,   4,   7,   11,  12,  13,  14,  54,  55,
                                 56,  58,  59,  61,  64,  65,  66,  67,  68,  69,  80,  82,  75,
                                 76,  77,  78,  79,  83,  108, 86,  87,  88,  100, 101, 102, 103,
                                 104, 105, 106, 107, 111, 112, 113, 114, 109, 120, 121, 122, 123,
                                 124, 125, 130, 131, 132, 133};
    for (uint16_t code : families)
        EXPECT_TRUE(st.codes.count(code)) << "no seed runs command " << code;
    for (int entry = 0; entry <= 5; entry++)
        EXPECT_TRUE(st.entries.count(entry)) << "no seed uses entry point " << entry;
}

TEST_F(FuzzReplay, CrashReproducersNoLongerCrash)
{
    // Under the sanitizer build a reproducer that still crashes ends the
    // process here, which fails the test.
    Replay(ZEIP_FUZZ_DIR "/crashes");
}

} // namespace
