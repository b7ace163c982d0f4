#pragma once
// The EtherNet/IP block and its objects on the fixture class's parameter database (the Modbus
// slave test kit: its register map puts the fixture's parameters at 4200 and up), with the other
// subsystems' services replaced by the test's own.
#include <string>
#include <vector>

#include "blockgen/EthernetIP.h"
#include "ethernetip/ethernetip.h"
#include "slave_fixture.h"

namespace eipcore {

inline constexpr u8 kMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

class EipTest : public mbt::SlaveTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static EthernetIP_ram_t* ram();
    static EthernetIP_nv_t* nv();
    static std::vector<std::string>& leds();  // "led 5 2" per status LED change

    // A vendor-object request: the return of the entry, its general status and data.
    struct Answer {
        int result;
        u8 general;
        std::vector<u8> data;
    };
    static Answer vendor(u8 service, const std::vector<u8>& path, const std::vector<u8>& data = {});
};

}  // namespace eipcore
