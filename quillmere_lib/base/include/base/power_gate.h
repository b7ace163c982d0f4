#pragma once
// The one point every durable write passes before it reaches a memory or a file: the battery-backed
// window, the NOR flash, and the files of the state directory. In the instrument nothing is
// installed and every write is whole. Power-loss tests install a gate that counts the writes and,
// at the chosen one, lets only a prefix of it through (the word at the cut possibly garbled) and
// unwinds with PowerCut, lose at the cut an earlier write that was never synced, or make a bad block fail or
// silently drop its writes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

namespace power_gate {

// Thrown in place of the rest of a write when a test cuts the power there. It unwinds the task to
// the test, which restarts on what survived.
struct PowerCut {
    std::uint64_t write;  // number of the write that was cut (1 = the first)
};

struct Verdict {
    enum Kind : std::uint8_t {
        Whole,    // store every byte
        Torn,     // store the first `keep` bytes (and the next one garbled by `flip`), then call cut()
        Fail,     // a bad block: store nothing and report the failure as the device would
        Dropped,  // a bad block that fails silently: store nothing, report success
        Lost,     // a file write the coming cut will lose (it was never synced): store it for now and
                  // hand the gate, through loseAtCut, what takes it back when the power goes
    };
    Kind kind = Whole;
    std::uint32_t keep = 0;
    // Torn: the bits of the byte after the kept ones that came out wrong, as far as the medium can
    // get them wrong (a NOR cell only fails to change); 0 stores nothing of that byte.
    std::uint8_t flip = 0;
};

class Gate {
public:
    virtual ~Gate() = default;
    // device names the memory ("sram", "nor", "file"), address is its own offset (for a file's
    // contents its inode number, for a rename 0), length the bytes about to be written.
    virtual Verdict write(const char* device, std::uint64_t address, std::uint32_t length) = 0;
    // The file's contents written so far are on the medium (an fsync of it).
    virtual void synced(const char* device, std::uint64_t address) = 0;
    // Called after a torn write stored its prefix; throws PowerCut.
    [[noreturn]] virtual void cut() = 0;
    // A write given the Lost verdict is stored; undo puts back what it covered, and the gate runs it
    // when the power goes (before the torn write stores its prefix), else drops it.
    virtual void loseAtCut(std::function<void()> undo) { static_cast<void>(undo); }
};

inline std::atomic<Gate*> g_gate{nullptr};

// Told of the bytes each write of the battery-backed RAM left in its cells, the garbled one of a
// torn write included, before the cut: the memory's journal keeps them in order (hw::Sram).
using StoredObserver = void (*)(const std::uint8_t* cells, std::uint32_t length);
inline std::atomic<StoredObserver> g_stored{nullptr};

inline void observeStores(StoredObserver observer) { g_stored.store(observer); }

inline void stored(const std::uint8_t* cells, std::uint32_t length) {
    if (StoredObserver observer = g_stored.load(); observer != nullptr && length > 0) observer(cells, length);
}

// The bytes a write is about to change, from the first that differs from what is meant to the last
// (length 0: none). A whole write tells only these: bytes that already hold their value would cost
// the journal record bytes, and a write that changes nothing a record and a sync, for nothing.
struct Span {
    std::uint32_t first = 0;
    std::uint32_t length = 0;
};
template <typename Meant>
Span changedSpan(const volatile std::uint8_t* cells, std::uint32_t length, Meant meant) {
    std::uint32_t first = 0;
    while (first < length && cells[first] == meant(first)) ++first;
    if (first == length) return {};
    std::uint32_t last = length - 1;
    while (cells[last] == meant(last)) --last;
    return {first, last - first + 1};
}

inline void install(Gate* gate) { g_gate.store(gate); }

// True while a gate is installed (a test counts the writes).
inline bool watched() { return g_gate.load() != nullptr; }

inline Verdict write(const char* device, std::uint64_t address, std::uint32_t length) {
    Gate* gate = g_gate.load();
    return gate != nullptr ? gate->write(device, address, length) : Verdict{};
}

inline void synced(const char* device, std::uint64_t address) {
    if (Gate* gate = g_gate.load()) gate->synced(device, address);
}

// Hands the installed gate what takes a Lost write back at the cut.
inline void loseAtCut(std::function<void()> undo) {
    if (Gate* gate = g_gate.load()) gate->loseAtCut(std::move(undo));
}

// The byte a torn write leaves at its cut: the one meant, with the verdict's bits wrong.
inline std::uint8_t garbled(std::uint8_t meant, const Verdict& verdict) {
    return static_cast<std::uint8_t>(meant ^ verdict.flip);
}

// Ends a torn write (the gate throws; without one there is nothing to cut).
inline void cut() {
    if (Gate* gate = g_gate.load()) gate->cut();
}

namespace detail {
// Stores length bytes at cells as the gate lets them through: put(count) writes the first count of
// them, meant(i) is byte i as meant.
template <typename Put, typename Meant>
void storeThroughGate(const char* device, std::uint64_t address, std::uint8_t* cells, std::uint32_t length, Put put,
                      Meant meant) {
    const Verdict verdict = write(device, address, length);
    if (verdict.kind != Verdict::Whole && verdict.kind != Verdict::Torn) return;
    const std::uint32_t stored = verdict.kind == Verdict::Torn ? std::min(verdict.keep, length) : length;
    const Span change = changedSpan(cells, length, meant);
    put(stored);
    if (stored == length) {
        power_gate::stored(cells + change.first, change.length);
        return;
    }
    if (verdict.flip != 0) cells[stored] = garbled(meant(stored), verdict);
    power_gate::stored(cells, stored + (verdict.flip != 0 ? 1 : 0));
    cut();
}
}  // namespace detail

// Stores length bytes of source at cells, the memory's bytes from address on, as the gate lets them
// through: whole, or the kept ones and the next one garbled, then the cut. A bad block stores
// nothing. For memories written a byte at a time (the battery-backed RAM).
inline void store(const char* device, std::uint64_t address, std::uint8_t* cells, const std::uint8_t* source,
                  std::uint32_t length) {
    detail::storeThroughGate(
        device, address, cells, length, [&](std::uint32_t count) { std::memmove(cells, source, count); },
        [&](std::uint32_t i) { return source[i]; });
}

// Sets length bytes at cells to zero, through the gate as store does.
inline void clear(const char* device, std::uint64_t address, std::uint8_t* cells, std::uint32_t length) {
    detail::storeThroughGate(
        device, address, cells, length, [&](std::uint32_t count) { std::memset(cells, 0, count); },
        [](std::uint32_t) { return std::uint8_t{0}; });
}

}  // namespace power_gate
