#pragma once
// A fixture that boots the engine task on the manual kernel clock with recording services, and
// runs cycles in lockstep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/types.h"
#include "engine/engine_services.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // One wake-up; returns when the cycle has finished and the engine waits again.
    static void run_cycle();
    // The system-block steps, device exchanges and restarts the engine called, in order.
    static std::vector<std::string>& calls();
    // Elapsed system ticks the engine reads.
    static f64& elapsed();
    // The services handed in (kept by pointer): a test may change an entry while the engine waits.
    static EngineServices& services();
};
