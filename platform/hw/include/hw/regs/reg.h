#pragma once
// Typed registers. A device's register map is a class (the Device of its registers) that alone can
// make them, so the bus accessors (hw/bus.h), which take nothing else, never see a bare number: a
// register carries its device, its offset from the device's base and its width.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace hw::regs {

template <int Bytes>
using RegValue =
    std::conditional_t<Bytes == 1, std::uint8_t, std::conditional_t<Bytes == 2, std::uint16_t, std::uint32_t>>;

template <int Bytes, class Device>
class RegArray;

// An index past its register array: a driver fault. Not constexpr, so it is refused at compile time,
// and at run time it stops the program rather than reach another register.
[[noreturn]] inline unsigned indexOutOfRange(std::uint32_t index, std::uint32_t count) {
    std::fprintf(stderr, "register index %u out of %u\n", static_cast<unsigned>(index), static_cast<unsigned>(count));
    std::abort();
}

// One register: Bytes wide (1, 2 or 4) at an offset from its device's base.
template <int Bytes, class Device>
class Reg {
    static_assert(Bytes == 1 || Bytes == 2 || Bytes == 4);

public:
    using Value = RegValue<Bytes>;
    static constexpr int kBytes = Bytes;
    constexpr std::uint32_t offset() const { return offset_; }

private:
    friend Device;
    friend class RegArray<Bytes, Device>;
    constexpr explicit Reg(std::uint32_t offset) : offset_(offset) {}
    std::uint32_t offset_;
};

// count registers of one width, stride bytes apart (buffers of a window, words of a memory).
template <int Bytes, class Device>
class RegArray {
public:
    constexpr std::uint32_t count() const { return count_; }
    constexpr Reg<Bytes, Device> operator[](std::uint32_t index) const {
        if (index >= count_) indexOutOfRange(index, count_);
        return Reg<Bytes, Device>(first_ + index * stride_);
    }
    // The first of length registers from index on, all of them in range.
    constexpr Reg<Bytes, Device> run(std::uint32_t index, std::uint32_t length) const {
        if (index > count_ || length > count_ - index) indexOutOfRange(index + length, count_);
        return Reg<Bytes, Device>(first_ + index * stride_);
    }

private:
    friend Device;
    constexpr RegArray(std::uint32_t first, std::uint32_t stride, std::uint32_t count)
        : first_(first), stride_(stride), count_(count) {}
    std::uint32_t first_;
    std::uint32_t stride_;
    std::uint32_t count_;
};

// Where one instance of a device sits on the bus. Fixed instances are named in the maps; a base that
// PCI configuration or a caller hands over is taken with at(). 0 is "not mapped".
template <class Device>
class Window {
public:
    constexpr Window() = default;
    static constexpr Window at(std::uint32_t base) { return Window(base); }
    constexpr std::uint32_t base() const { return base_; }
    constexpr explicit operator bool() const { return base_ != 0; }

private:
    constexpr explicit Window(std::uint32_t base) : base_(base) {}
    std::uint32_t base_ = 0;
};

}  // namespace hw::regs
