// The module queries of the I/O function interface on a running I/O system: what the slots' ident
// messages accepted from the modules board.toml fits.
#include "io_spi/io_functions.h"

#include <gtest/gtest.h>

#include "io_spi/io_task.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"

namespace {

using iotest::IoSystemTest;

TEST_F(IoSystemTest, FittedTypesAndVersionsComeFromTheSlotsIdents) {
    startBoard(iotest::backplane(4) +
                   "[slot_0]\nident = 70\nversion = 203\n"   // AI8-TC 2.03
                   "[slot_2]\nident = 8\nversion = 199\n"    // DI16 1.99
                   "[slot_3]\nident = 73\nversion = 200\n",  // factory-only ident
               true);
    ASSERT_EQ(initIoMessageScheduler(), 0);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
    const QioSystem* sys = &Q5810IOSystem_16w;
    EXPECT_EQ(qioQ5100GetMaximumNumberOfModules(sys), 4);

    struct Case {
        u8 slot;
        QioModuleType type;
        u8 major, minor;
    };
    const Case cases[] = {
        {0, QIO_MODULE_AI8_TC, 2, 3},  {1, QIO_MODULE_NONE, 0, 0},   {2, QIO_MODULE_DI16, 1, 99},
        {3, QIO_MODULE_UNKNOWN, 2, 0}, {4, QIO_MODULE_NONE, 0, 0},   {15, QIO_MODULE_NONE, 0, 0},
        {16, QIO_MODULE_NONE, 0, 0},   {255, QIO_MODULE_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.slot});
        EXPECT_EQ(qioQ5100ModuleGetType(sys, c.slot), c.type);
        EXPECT_EQ(qioQ5100ModuleGetMajorVersion(sys, c.slot), c.major);
        EXPECT_EQ(qioQ5100ModuleGetMinorVersion(sys, c.slot), c.minor);
    }
    EXPECT_EQ(qioQ5100AICalGetProcessWord(sys, 4), 0) << "no module slot";
}

TEST_F(IoSystemTest, WithoutABackplaneNoSlotHoldsAModule) {
    startIoSystem(0);
    EXPECT_EQ(qioQ5100GetMaximumNumberOfModules(&Q5810IOSystem_16w), 0);
    EXPECT_EQ(qioQ5100ModuleGetType(&Q5810IOSystem_16w, 0), QIO_MODULE_NONE);
    EXPECT_EQ(qioQ5100AICalGetProcessWord(&Q5810IOSystem_16w, 0), 0);
}

}  // namespace
