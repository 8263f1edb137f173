// Confined file access: with ZEIP_CONFINE set, the file and listing commands
// reach nothing outside ZEIP_ROOT, whatever path or link leads there; without
// it they reach what they always did.
#include "support/host.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;

namespace {

constexpr uint16_t kRefused = 0xFFE3;

// A root holding in/file, with links that lead out of it to a directory
// beside it, and the library attached with or without confinement.
class Confinement : public LibTest {
protected:
    TempRoot outside; // made second, so ZEIP_ROOT is set again below
    std::string outName;

    void Arrange(bool confined)
    {
        setenv("ZEIP_ROOT", root.path.c_str(), 1);
        if (confined)
            setenv("ZEIP_CONFINE", "1", 1);
        else
            unsetenv("ZEIP_CONFINE");
        LibTest::SetUp();
        outName = outside.path.substr(outside.path.rfind('/') + 1);
        mkdir(root.file("in").c_str(), 0777);
        std::ofstream(root.file("in/file")) << "inside";
        std::ofstream(outside.file("secret")) << "secret";
        ASSERT_EQ(symlink(outside.path.c_str(), root.file("out").c_str()), 0);
        ASSERT_EQ(symlink(outside.file("secret").c_str(), root.file("outfile").c_str()), 0);
        ASSERT_EQ(symlink(("../" + outName + "/secret").c_str(), root.file("relout").c_str()), 0);
        ASSERT_EQ(symlink("in/file", root.file("inlink").c_str()), 0);
    }
    void SetUp() override {}
    void TearDown() override
    {
        LibTest::TearDown();
        unsetenv("ZEIP_CONFINE");
    }

    static uint16_t Run(uint16_t cmd, const std::string &path)
    {
        Block b(cmd);
        memcpy(b.data() + 2, path.c_str(), path.size() + 1);
        const uint16_t r = Call(b);
        if (r < 100) {
            Block close(cmd == kCmdDirOpen ? kCmdDirClose : kCmdFileClose);
            close.put16(4, r);
            Call(close);
        }
        return r;
    }

    struct Case {
        uint16_t cmd;
        std::string path; // "@" stands for the outside directory's name
        bool openedFree, openedConfined;
    };
    void Check(bool confined)
    {
        const Case cases[] = {
            {kCmdFileOpen, "\\in\\file", true, true},
            {kCmdFileOpen, "in\\file", false, true}, // relative: from the root
            {kCmdFileOpen, "\\inlink", true, true},  // a link that stays inside
            {kCmdFileOpen, "\\outfile", true, false},
            {kCmdFileOpen, "\\out\\secret", true, false},
            {kCmdFileOpen, "\\relout", true, false},
            {kCmdFileOpenWrite, "\\in\\new", true, true},
            {kCmdFileOpenWrite, "C:in/new2", false, true},
            {kCmdFileOpenWrite, "\\in\\..\\..\\@\\made", true, false},
            {kCmdFileOpenWrite, "\\out\\made2", true, false},
            {kCmdFileOpenWrite, "\\outfile", true, false},
            {kCmdFileOpenWrite, "\\in\\..\\in\\new3", true, false},
            {kCmdDirOpen, "\\in\\*.*", true, true},
            {kCmdDirOpen, "\\*", true, true},
            {kCmdDirOpen, "in\\*", false, true},
            {kCmdDirOpen, "\\out\\*", true, false},
            {kCmdDirOpen, "\\in\\..\\..\\@\\*", true, false},
            {kCmdDirOpen, "\\in\\..", true, false},
        };
        for (const Case &c : cases) {
            std::string path = c.path;
            const size_t at = path.find('@');
            if (at != std::string::npos)
                path.replace(at, 1, outName);
            SCOPED_TRACE(std::to_string(c.cmd) + " " + path);
            const bool expected = confined ? c.openedConfined : c.openedFree;
            const uint16_t r = Run(c.cmd, path);
            if (expected)
                EXPECT_LT(r, 100);
            else
                EXPECT_EQ(r, kRefused);
        }
    }
};

TEST_F(Confinement, ConfinedPathsStayBeneathTheRoot)
{
    Arrange(true);
    Check(true);
    // Nothing outside was created or emptied.
    EXPECT_EQ(FileRead(outside.file("secret")), "secret");
    EXPECT_FALSE(FileExists(outside.file("made")));
    EXPECT_FALSE(FileExists(outside.file("made2")));
    EXPECT_TRUE(FileExists(root.file("in/new2")));
}

TEST_F(Confinement, WithoutItPathsReachWhatTheyAlwaysDid)
{
    // Relative paths resolve against the current directory: make it one
    // where the relative rows find nothing.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    TempRoot elsewhere;
    ASSERT_EQ(chdir(elsewhere.path.c_str()), 0);
    Arrange(false);
    Check(false);
    EXPECT_TRUE(FileExists(outside.file("made")));
    EXPECT_EQ(FileRead(outside.file("secret")), "");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Confinement, WithoutARootNothingOpens)
{
    Arrange(true);
    unsetenv("ZEIP_ROOT");
    EXPECT_EQ(Run(kCmdFileOpen, "\\in\\file"), kRefused);
    EXPECT_EQ(Run(kCmdDirOpen, "\\*"), kRefused);
    setenv("ZEIP_ROOT", root.path.c_str(), 1);
}

// Both ways of opening beneath a directory: the kernel's, and the walk used
// where the kernel lacks it, which follows no link at all.
TEST_F(Confinement, OpeningBeneathARoot)
{
    Arrange(true);
    const int rootFd = open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    struct Case {
        const char *rel;
        int flags;
        bool kernel, walk;
    } cases[] = {
        {"in/file", O_RDONLY, true, true},
        {"in/", O_RDONLY | O_DIRECTORY, true, true},
        {".", O_RDONLY | O_DIRECTORY, true, true},
        {"inlink", O_RDONLY, true, false},
        {"outfile", O_RDONLY, false, false},
        {"out/secret", O_RDONLY, false, false},
        {"relout", O_RDONLY, false, false},
        {"in/../in/file", O_RDONLY, true, false},
        {"in/../../x", O_RDONLY, false, false},
        {"outfile", O_WRONLY | O_CREAT, false, false},
        {"in/made", O_WRONLY | O_CREAT, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        for (bool walk : {false, true}) {
            const int fd = walk ? pf::OpenBeneathByWalk(rootFd, c.rel, c.flags | O_CLOEXEC, 0666)
                                : pf::OpenBeneath(rootFd, c.rel, c.flags | O_CLOEXEC, 0666);
            EXPECT_EQ(fd >= 0, walk ? c.walk : c.kernel) << (walk ? "walk" : "kernel");
            if (fd >= 0)
                close(fd);
        }
    }
    close(rootFd);
    EXPECT_EQ(FileRead(outside.file("secret")), "secret");
}

} // namespace
