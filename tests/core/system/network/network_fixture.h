#pragma once
// A fresh network block for every test: zeroed records, a new power-up, an attached interface on
// the held network stack, recorders for the commits and for the hooks of other subsystems.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network.h"

namespace network_test {

struct Commit {
    std::size_t nv_offset;
    std::string text;  // the committed bytes as a narrowed 16-bit text (texts only)
    u8 source;
};

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    network_nv_t* nv() { return netGetNonVolConfigData(); }
    network_ram_t* ram() { return netGetPrivateConfigData(); }
    void coldStart();
    // Runs the block's execute; the first call is a start cycle.
    void cycle(int count = 1);
    // Stores a text as a parameter write would (committed, no effects).
    void setText(char16be* field, std::size_t capacity, const std::string& text);
    template <std::size_t N>
    void setText(char16be (&field)[N], const std::string& text) {
        setText(field, N, text);
    }

    static std::vector<Commit>& commits();
    static std::vector<std::string>& calls();  // hook calls: "alarm 6 1", "dhcp on motetsec0", ...
    // Commands the stack has seen since the given mark (its history length).
    static std::vector<std::string> stackSince(std::size_t mark);
    static int alarm6();  // last state of system alarm 6 (-1: never set)

private:
    bool started_ = false;
};

std::string narrow(const char16be* text);

}  // namespace network_test
