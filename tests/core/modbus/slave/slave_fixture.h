#pragma once
// The slave's request path on the fixture class: a master logged in on slot 7 (user 1, Full
// Configuration), requests built as bytes and replies decoded.
#include <memory>
#include <vector>

#include "fixture_class.h"
#include "slave/request.h"
#include "slave/value_cache.h"

namespace mbt {

constexpr u8 kSlot = 7;
constexpr u16 kUser = 1;

struct Reply {
    u8 function = 0;
    u8 exception = 0;       // 0 for a normal reply
    std::vector<u16> regs;  // registers of a read reply
    std::vector<u8> bytes;  // the whole reply
};

class SlaveTest : public fx::ParamTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One request of function fc with the data bytes after the function code.
    Reply call(u8 fc, const std::vector<u8>& data, u8 unit = 255);
    Reply read(u16 start, u16 count, u8 fc = 3);
    Reply write(u16 start, const std::vector<u16>& values);
    void refreshCache() { cache_->updateRunTime(); }

    static std::vector<u8> words(const std::vector<u16>& w);
    static CISP param(u8 p, u8 sub = 0) { return fx::at(0, sub, p); }

    SlaveContext ctx_;
    std::unique_ptr<MB_DataCache> cache_;
};

}  // namespace mbt
