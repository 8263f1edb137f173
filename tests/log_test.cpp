// The log and error files: exact entry formats, CR LF line ends, cut
// messages, and a root that cannot be written.
#include "support/host.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "platform/clock.h"

#include <sys/stat.h>

using namespace zt;

namespace {

class Log : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override
    {
        pf::LocalTime t{2026, 3, 5, 9, 4, 7};
        pf::FixLocalTime(&t);
    }
    void TearDown() override { pf::FixLocalTime(nullptr); }
};

} // namespace

TEST_F(Log, LogEntry)
{
    ZeipLog("CmdWrite: (null)zkcb  c->p_no.x = %d", 5000);
    ZeipLog("two\nlines");
    EXPECT_EQ(FileRead(root.file("zeip.log")),
              "03/05/2026 09:04:07  CmdWrite: (null)zkcb  c->p_no.x = 5000\r\n"
              "03/05/2026 09:04:07  two\r\nlines\r\n");
}

TEST_F(Log, ErrorFileForms)
{
    ReportError("Main: invalid master function: cmd = %d", 300);
    ErrorFileWrite(kPortTableTag, "get_avail_bufs:  Error allocating memory (%d)", 12);
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")),
              "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n"
              "         Main: invalid master function: cmd = 300\r\n"
              "09:04:07 03/05/2026 ZEIP.DLL ZK_UTIL\r\n"
              "         get_avail_bufs:  Error allocating memory (12)\r\n");
}

TEST_F(Log, LongMessagesAreCutToTheBuffer)
{
    std::string big(5000, 'x');
    ZeipLog("%s", big.c_str());
    ReportError("%s", big.c_str());
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  " + std::string(1999, 'x') + "\r\n");
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")),
              "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n         " + std::string(239, 'x') + "\r\n");
}

TEST_F(Log, FilesComeBackAfterDeletionAndAnUnwritableRootIsHarmless)
{
    ZeipLog("one");
    ASSERT_EQ(unlink(root.file("zeip.log").c_str()), 0);
    ZeipLog("two");
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  two\r\n");

    setenv("ZEIP_ROOT", (root.path + "/missing/dir").c_str(), 1);
    ZeipLog("lost");
    ReportError("lost");
    setenv("ZEIP_ROOT", root.path.c_str(), 1);
    EXPECT_EQ(FileRead(root.file("zeip.log")), "03/05/2026 09:04:07  two\r\n");
    EXPECT_FALSE(FileExists(root.file("ZenkelIP.err")));
}
