// The real-time frames the device's cyclic data and alarms stand for, written to a capture file
// so that a protocol analyser can check them: one cyclic frame per output APDU status (the end of
// a device cycle for an AR), one alarm notification per process alarm.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "kernel/kernel.h"
#include "pnd_state.h"

namespace pnd_detail {

namespace {

constexpr u16 kEtherType = 0x8892;
constexpr u16 kFrameIdCyclic = 0xC000;  // RT class 1, unicast
constexpr u16 kFrameIdAlarmLow = 0xFE01;
constexpr std::size_t kMinCyclicData = 40;
constexpr std::size_t kMinFrame = 60;  // without the frame check sequence
constexpr u8 kIoxsGood = 0x80;
constexpr u16 kAlarmEndpoint = 1;
constexpr u16 kAlarmTypeProcess = 0x0002;
constexpr u16 kBlockAlarmNotificationLow = 0x0002;
constexpr u16 kAlarmSpecifierChannelDiagnosis = 0x0800;

std::FILE* g_capture = nullptr;

template <typename T>
void put(std::vector<u8>& f, T v) {
    f.resize(f.size() + sizeof(T));
    store_be<T>(f.data() + f.size() - sizeof(T), v);
}
void put16(std::vector<u8>& f, u16 v) { put<u16>(f, v); }
void put32(std::vector<u8>& f, u32 v) { put<u32>(f, v); }

std::vector<u8> ethernetHeader(const u8* destination, u16 frameId) {
    std::vector<u8> f(12);  // destination and source addresses; without a source address, zeros
    std::copy_n(destination, 6, f.begin());
    if (const u8* source = deviceMac()) std::copy_n(source, 6, f.begin() + 6);
    put16(f, kEtherType);
    put16(f, frameId);
    return f;
}

// One pcap record, stamped with the kernel clock.
void write(std::vector<u8> frame) {
    if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
    const u64 ticks = tickGet();
    const u64 rate = static_cast<u64>(sysClkRateGet());
    const u32 header[4] = {static_cast<u32>(ticks / rate), static_cast<u32>(ticks % rate * 1000000 / rate),
                           static_cast<u32>(frame.size()), static_cast<u32>(frame.size())};
    std::fwrite(header, sizeof header, 1, g_capture);
    std::fwrite(frame.data(), 1, frame.size(), g_capture);
    std::fflush(g_capture);
}

}  // namespace

bool captureOpen(const std::string& path) {
    if (g_capture != nullptr) std::fclose(g_capture);
    g_capture = nullptr;
    if (path.empty()) return true;
    g_capture = std::fopen(path.c_str(), "wb");
    if (g_capture == nullptr) return false;
    // pcap, microsecond stamps, Ethernet links, in this host's byte order (the magic tells readers).
    const u32 magic = 0xA1B2C3D4;
    const u16 version[2] = {2, 4};
    const u32 rest[4] = {0, 0, 65535, 1};
    std::fwrite(&magic, sizeof magic, 1, g_capture);
    std::fwrite(version, sizeof version, 1, g_capture);
    std::fwrite(rest, sizeof rest, 1, g_capture);
    return true;
}

void captureCyclic(const ArState& ar, const std::map<u32, SubmoduleState>& submodules, u16 cycleCounter) {
    if (g_capture == nullptr) return;
    std::vector<u8> f = ethernetHeader(ar.controllerMac, kFrameIdCyclic);
    const std::size_t start = f.size();
    for (const auto& [k, m] : submodules) {
        if (m.info.outputLength > 0) {
            f.push_back(m.deviceIocs);  // consumer status of the controller's data
            continue;
        }
        std::vector<u8> data = m.toController;
        data.resize(m.info.inputLength, 0);
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(m.info.inputLength > 0 ? m.deviceIops : kIoxsGood);
    }
    if (f.size() - start < kMinCyclicData) f.resize(start + kMinCyclicData, 0);
    put16(f, cycleCounter);
    f.push_back(ar.outputApduStatus);
    f.push_back(0);  // transfer status
    write(std::move(f));
}

void captureAlarm(const ArState& ar, const SubmoduleState& m, u16 usi, const u8* data, u16 length, u16 sequence) {
    if (g_capture == nullptr) return;
    std::vector<u8> f = ethernetHeader(ar.controllerMac, kFrameIdAlarmLow);
    const u16 blockLength = static_cast<u16>(2 + 2 + 4 + 2 + 2 + 4 + 4 + 2 + 2 + length);
    put16(f, kAlarmEndpoint);  // destination endpoint
    put16(f, kAlarmEndpoint);  // source endpoint
    f.push_back(0x11);         // data RTA PDU, version 1
    f.push_back(0x11);         // window size 1, acknowledge wanted
    put16(f, sequence);
    put16(f, 0xFFFE);  // nothing acknowledged yet
    put16(f, static_cast<u16>(4 + blockLength));
    put16(f, kBlockAlarmNotificationLow);
    put16(f, blockLength);
    f.push_back(1);
    f.push_back(0);
    put16(f, kAlarmTypeProcess);
    put32(f, 0);  // API
    put16(f, m.info.slot);
    put16(f, m.info.subslot);
    put32(f, m.info.moduleIdent);
    put32(f, m.info.submoduleIdent);
    put16(f, static_cast<u16>(kAlarmSpecifierChannelDiagnosis | (sequence & 0x07FF)));
    put16(f, usi);
    f.insert(f.end(), data, data + length);
    write(std::move(f));
}

}  // namespace pnd_detail
