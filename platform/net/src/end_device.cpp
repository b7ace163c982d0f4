#include "net/end_device.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Found objects are handed out by pointer: a deque keeps them in place as units are added.
std::deque<END_OBJ>& devices() {
    static std::deque<END_OBJ> d;
    return d;
}

// The board's boot loads, the web and certificate tasks look up.
std::mutex g_lock;

END_OBJ* find(const char* name, int unit) {
    for (END_OBJ& d : devices())
        if (d.unit == unit && std::strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

}  // namespace

END_OBJ* endFindByName(const char* name, int unit) {
    if (name == nullptr) return nullptr;
    const std::lock_guard<std::mutex> lock(g_lock);
    return find(name, unit);
}

int net::endLoad(const char* name, int unit, const std::uint8_t* address, int length) {
    if (name == nullptr || *name == '\0' || std::strlen(name) >= END_NAME_MAX || unit < 0 || address == nullptr ||
        length <= 0 || length > static_cast<int>(END_ADDRESS_MAX))
        return -1;
    const std::lock_guard<std::mutex> lock(g_lock);
    END_OBJ* device = find(name, unit);
    if (device == nullptr) {
        device = &devices().emplace_back();
        std::strcpy(device->name, name);
        device->unit = unit;
    }
    std::memset(device->stationAddress, 0, sizeof device->stationAddress);
    std::memcpy(device->stationAddress, address, static_cast<std::size_t>(length));
    device->addressLength = length;
    return 0;
}
