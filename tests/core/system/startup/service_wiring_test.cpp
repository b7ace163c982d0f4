#include "startup/service_wiring.h"

#include <gtest/gtest.h>

#include "instrument/instrument_hooks.h"
#include "startup/app_start.h"

namespace {

// The instrument block reports the diagnostics mode the start-up found (its key file).
TEST(ServiceWiring, InstrumentSeesTheDiagnosticsModeOfTheStartUp) {
    install_services();
    ASSERT_NE(instrument_hooks().diagnostics_mode, nullptr);
    for (u8 mode : {1, 0}) {
        c_in_diagnostics_mode.store(mode);
        EXPECT_EQ(instrument_hooks().diagnostics_mode(), mode == 1);
    }
}

}  // namespace
