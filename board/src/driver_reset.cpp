/*
 * Runs the drivers' separate test resets in one fixed sequence, so a test needs a single call.
 */
#include "board_test_hooks/driver_reset.h"
#include "driver_state.h"
#include "nor_access.h"

void boardDriversResetForTest() {
    timersResetForTest();
    serialResetForTest();
    ticksResetForTest();
    fpgaIntResetForTest();
    watchdogResetForTest();
    powerBatteryResetForTest();
    ledsResetForTest();
    postResetForTest();
    rtcResetForTest();
    i2cResetForTest();
    identityResetForTest();
    redundancyResetForTest();
    rawFlashResetForTest();
    board::nor::resetForTest();
    norMtdResetForTest();
    norSocketsResetForTest();
    flashLayoutResetForTest();
    flashDrivesResetForTest();
    stormResetForTest();
    ethernetRxResetForTest();
    phyResetForTest();
    // Clears the second-stage flag; while it is set, sysHwInit2 returns at once and a later
    // boardStart would skip that initialisation.
    boardStartupResetForTest();
    hwInitResetForTest();
    spiSchedulerResetForTest();
}
