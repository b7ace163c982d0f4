#include "hw/bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace hw {
namespace {

struct Mapping {
    std::uint32_t base;
    std::uint32_t size;
    BusDevice* device;
    bool shadowed;  // an earlier mapping overlaps it, so its range does not always answer with it
};

std::mutex g_mapLock;
std::vector<Mapping> g_map;
std::atomic<bool> g_reportedStray{false};
// Bumped when the map is cleared. A mapping added later never changes what an earlier one answers
// (the first match wins), so only a clear makes a remembered mapping stale.
std::atomic<std::uint64_t> g_mapGeneration{1};

// The mappings each thread used last: a driver talks to a few devices many times in a row (the
// cycle's interrupt routines to the FPGA's three windows), and would otherwise take the map's lock
// and search it for every register.
struct RecentMapping {
    std::uint64_t generation = 0;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    BusDevice* device = nullptr;
};
struct RecentMappings {
    std::array<RecentMapping, 4> entries;
    std::size_t next = 0;  // the entry replaced next
};
thread_local RecentMappings t_recent;

// The device answering at the address, or null after reporting the stray access. A stray access
// while a board is mapped is a driver fault; after the board is gone (tasks still ending at
// shutdown) it is expected and stays quiet.
BusDevice* deviceAt(std::uint32_t address, std::uint32_t* offset) {
    const std::uint64_t generation = g_mapGeneration.load(std::memory_order_acquire);
    for (const RecentMapping& r : t_recent.entries) {
        if (r.generation == generation && address - r.base < r.size) {
            *offset = address - r.base;
            return r.device;
        }
    }
    bool boardPresent = false;
    {
        std::lock_guard<std::mutex> lock(g_mapLock);
        boardPresent = !g_map.empty();
        for (const Mapping& m : g_map) {
            if (address - m.base < m.size) {
                if (!m.shadowed) {
                    t_recent.entries[t_recent.next] = {g_mapGeneration.load(std::memory_order_relaxed), m.base, m.size,
                                                       m.device};
                    t_recent.next = (t_recent.next + 1) % t_recent.entries.size();
                }
                *offset = address - m.base;
                return m.device;
            }
        }
    }
    if (boardPresent && !g_reportedStray.exchange(true))
        std::fprintf(stderr, "hw: access to unmapped bus address 0x%08X\n", address);
    return nullptr;
}

}  // namespace

void BusDevice::busReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
    for (std::uint32_t i = 0; i + 1 < length; i += 2) {
        const auto word = static_cast<std::uint16_t>(busRead(offset + i, 2));
        out[i] = static_cast<std::uint8_t>(word >> 8);
        out[i + 1] = static_cast<std::uint8_t>(word);
    }
}

void busMap(std::uint32_t base, std::uint32_t size, BusDevice* device) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    const std::uint64_t last = static_cast<std::uint64_t>(base) + size;
    const bool shadowed = std::any_of(g_map.begin(), g_map.end(), [&](const Mapping& m) {
        return base < static_cast<std::uint64_t>(m.base) + m.size && m.base < last;
    });
    g_map.push_back({base, size, device, shadowed});
}

void busUnmapAll() {
    std::lock_guard<std::mutex> lock(g_mapLock);
    g_map.clear();
    g_mapGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t BusPort::read(std::uint32_t address, int width) {
    std::uint32_t offset = 0;
    BusDevice* device = deviceAt(address, &offset);
    if (device == nullptr) return width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
    return device->busRead(offset, width);
}

void BusPort::write(std::uint32_t address, std::uint32_t value, int width) {
    std::uint32_t offset = 0;
    if (BusDevice* device = deviceAt(address, &offset)) device->busWrite(offset, value, width);
}

void BusPort::readBlock(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    std::uint32_t offset = 0;
    BusDevice* device = deviceAt(address, &offset);
    if (device == nullptr) {
        std::fill(out, out + length, std::uint8_t{0xFF});
        return;
    }
    device->busReadBlock(offset, out, length);
}

}  // namespace hw
