#pragma once
// Fixture of the history protocol tests: the reader fixture's volume and builder, the navigator
// manager made through the protocol, and navigators opened on the builder's group.
#include <chrono>
#include <string>
#include <thread>

#include "history/uhh_nav_mgr.h"
#include "history/uhh_skt_server.h"
#include "uhh_msg_kit.h"
#include "uhh_reader_fixture.h"

namespace historytest {

inline std::vector<u8> utf16Payload(const std::string& text) {
    std::vector<u8> out;
    for (char c : text) {
        out.push_back(0);
        out.push_back(static_cast<u8>(c));
    }
    return out;
}

class UhhNavTest : public UhhReaderTest {
protected:
    void SetUp() override {
        UhhReaderTest::SetUp();
        ASSERT_EQ(uhhSend(UhhRequest(history::UHH_TARGET_GLOBAL, 17)).status(), 0);
    }
    void TearDown() override {
        history::uhhReset();
        UhhReaderTest::TearDown();
    }

    static u32 newNav() { return static_cast<u32>(uhhSend(UhhRequest(history::UHH_TARGET_MANAGER, 16)).r32(0)); }
    static UhhReply nav(u32 h, UhhRequest r, u32 size = 1 << 20) {
        store_be<u32>(&r.bytes[history::UHH_REQ_HANDLE], h);
        r.bytes[history::UHH_REQ_TARGET] = history::UHH_TARGET_NAV;
        return uhhSend(r, size);
    }
    static UhhRequest cmd(u8 command) { return UhhRequest(history::UHH_TARGET_NAV, command); }

    // A navigator on the builder's group of /history; its open's status into *status.
    static u32 openNav(bool suspended = false, u8* status = nullptr, u8 group = kGroup) {
        const u32 h = newNav();
        nav(h, cmd(16).payload(utf16Payload("/history")));
        nav(h, cmd(18)
                   .p8(0, static_cast<u8>(kInstrument >> 16))
                   .p8(1, static_cast<u8>(kInstrument >> 8))
                   .p8(2, static_cast<u8>(kInstrument)));
        nav(h, cmd(21).p8(0, 0xFF).p8(1, 0));
        const UhhReply r = nav(h, cmd(23).p8(0, group).p8(1, suspended ? 1 : 0));
        if (status != nullptr) *status = r.status();
        return h;
    }
};

// The protocol served on a free loopback port (port) by the instrument's own socket server.
class UhhServingTest : public UhhNavTest {
protected:
    void SetUp() override {
        UhhNavTest::SetUp();
        history::uhhSetServerPort(0);
        history::uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
        ASSERT_TRUE(history::uhhCreateSocketServer());
        for (int i = 0; i < 5000 && history::uhhBoundPort() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        port = history::uhhBoundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        UhhNavTest::TearDown();
        history::uhhSetServerPort(history::kUhhServerPort);
    }

    u16 port = 0;
};

}  // namespace historytest
