#pragma once
// DCP (discovery and basic configuration) as the stack answers it: one received Ethernet frame in,
// the reply frame out. Pure: the device's identity and its answers to Set requests are handed in.
#include <cstddef>
#include <string>
#include <vector>

#include "base/types.h"
#include "profinet/pnd.h"

namespace dcp {

constexpr u16 kEtherType = 0x8892;

struct Identity {
    u8 mac[6];
    std::string stationName;
    std::string typeOfStation;
    u16 vendorId;
    u16 deviceId;
    u16 instance;
    u32 ip, mask, gateway;  // first octet in bits 24-31
};

// What a Set changed, for the stack to keep.
struct Changes {
    bool name = false;
    std::string stationName;
    bool address = false;
    u32 ip = 0, mask = 0, gateway = 0;
    bool factoryReset = false;
};

// Handles one frame addressed to the device (or the DCP multicast). True when reply holds a frame
// to send; false for frames that are not DCP requests for this device, or malformed ones.
bool handle(const u8* frame, std::size_t length, const Identity& id, const PndCallbacks* callbacks,
            std::vector<u8>* reply, Changes* changes);

}  // namespace dcp
