#pragma once
// The instrument's write effects with recording fakes in the place of the outside services, and
// the connection table open with a few occupied slots.
#include <string>
#include <vector>

#include "../../../core/instrument/effects/effects.h"
#include "instrument_fixture.h"

namespace instrument_test {

// What the fake services saw, and what they answer.
struct Recorder {
    std::vector<std::string> calls;
    u16 user = 3;               // logged in on every connection (kind 0) as the services tell it
    u8 full_configuration = 1;  // permission 8 of that user
    std::vector<std::string> users{"", "Admin", "Oper", "Eng"};  // index = user number
    u32 management[8] = {};
    bool staged_valid = true;
    int staged_password_length = 8;
};
Recorder& recorder();

class EffectsTest : public InstrumentTest {
protected:
    void SetUp() override;
    void TearDown() override;
    u8 write(u16 rule, u8 connection = 2) {
        return qv_instrument_Effects(rule, ram_bytes(), nv_bytes(), 0, connection);
    }
    static void set_text(char16be* field, std::size_t units, const std::string& text);
    std::vector<std::string>& calls() { return recorder().calls; }
};

}  // namespace instrument_test
