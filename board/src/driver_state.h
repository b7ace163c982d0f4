#pragma once
// Driver-state resets used between tests, one per driver module.
#include <cstdint>

void timersResetForTest();
void serialResetForTest();
void ticksResetForTest();
void fpgaIntResetForTest();
void watchdogResetForTest();
void ledsResetForTest();
void rtcResetForTest();
void identityResetForTest();
void redundancyResetForTest();
void rawFlashResetForTest();
void norMtdResetForTest();
void norSocketsResetForTest();
void flashLayoutResetForTest();
// A size routine for a drive in place of its row's (null: the row's again).
void flashLayoutSetSizeRoutineForTest(int drive, std::uint32_t (*routine)(int* moved));
void flashDrivesResetForTest();
void stormResetForTest();
void ethernetRxResetForTest();
void phyResetForTest();
void i2cResetForTest();

void postResetForTest();
void powerBatteryResetForTest();
void boardStartupResetForTest();
void hwInitResetForTest();
void spiSchedulerResetForTest();  // also the sender's
void spiSenderResetForTest();
