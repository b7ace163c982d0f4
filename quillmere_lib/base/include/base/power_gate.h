#pragma once
// The one point every durable write passes before it reaches a memory or a file: the battery-backed
// window, the NOR flash, and the files of the state directory. In the instrument nothing is
// installed and every write is whole. Power-loss tests install a gate that counts the writes and,
// at the chosen one, lets only a prefix of it through and unwinds with PowerCut, or makes a bad
// block fail or silently drop its writes.
#include <atomic>
#include <cstdint>

namespace power_gate {

// Thrown in place of the rest of a write when a test cuts the power there. It unwinds the task to
// the test, which restarts on what survived.
struct PowerCut {
    std::uint64_t write;  // number of the write that was cut (1 = the first)
};

struct Verdict {
    enum Kind : std::uint8_t {
        Whole,    // store every byte
        Torn,     // store the first `keep` bytes, then call cut()
        Fail,     // a bad block: store nothing and report the failure as the device would
        Dropped,  // a bad block that fails silently: store nothing, report success
    };
    Kind kind = Whole;
    std::uint32_t keep = 0;
};

class Gate {
public:
    virtual ~Gate() = default;
    // device names the memory ("sram", "nor", "file"), address is its own offset (for a file: 0),
    // length the bytes about to be written.
    virtual Verdict write(const char* device, std::uint64_t address, std::uint32_t length) = 0;
    // Called after a torn write stored its prefix; throws PowerCut.
    [[noreturn]] virtual void cut() = 0;
};

inline std::atomic<Gate*> g_gate{nullptr};

inline void install(Gate* gate) { g_gate.store(gate); }

inline Verdict write(const char* device, std::uint64_t address, std::uint32_t length) {
    Gate* gate = g_gate.load();
    return gate != nullptr ? gate->write(device, address, length) : Verdict{};
}

// Ends a torn write (the gate throws; without one there is nothing to cut).
inline void cut() {
    if (Gate* gate = g_gate.load()) gate->cut();
}

}  // namespace power_gate
