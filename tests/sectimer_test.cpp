// The seconds clock from a fresh library: it starts at 0xF800 on first use.
#include "support/clock.h"
#include "support/host.h"

#include "core/library.h"
#include "core/service_cmds.h"

using namespace zt;

TEST(SecTimer, StartsAt0xF800AndWraps)
{
    HeldClock clock;
    UpdateSecTimer();
    EXPECT_EQ(SecTimer, 0xF800);
    clock.Advance(999);
    UpdateSecTimer();
    EXPECT_EQ(SecTimer, 0xF800);
    clock.Advance(1);
    UpdateSecTimer();
    EXPECT_EQ(SecTimer, 0xF801);
    for (int i = 0; i < 2047; i++) {
        clock.Advance(1000);
        UpdateSecTimer();
    }
    EXPECT_EQ(SecTimer, 0); // wrapped 2048 seconds after the first use
    clock.Advance(31000); // a gap this long is lost
    UpdateSecTimer();
    EXPECT_EQ(SecTimer, 0);
}
