// The running instrument's history server on its moved loopback port: an independent Python
// client written from the protocol and our own client read the history group 1 records.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include "history/uhh_navigator.h"
#include "history/uhh_skt_server.h"
#include "kernel/clock.h"
#include "running_instrument.h"

namespace {

// Lines "key value..." of the Python client, by key.
std::map<std::string, std::string> pythonRead(int port) {
    apptest::ChildProcess client("/usr/bin/python3", {UHH_CLIENT_SCRIPT, std::to_string(port), "0"});
    const std::string text = client.readAll();
    EXPECT_EQ(client.wait(), 0) << text;
    std::istringstream lines(text);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TEST(HistoryServer, ClientsReadTheRunningInstrumentsHistory) {
    const int historyPort = apptest::freeLoopbackPort();
    apptest::RunningInstrument q("history = " + std::to_string(historyPort) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    // The server task listens on its own schedule, not necessarily before Modbus/TCP.
    const std::string listening = "UHH Waiting for next socket connection";
    if (q.startOutput().find(listening) == std::string::npos) ASSERT_NE(q.process().readUntil(listening), "");
    // A new instrument records group 1 (number 0 in file names); a read has the recording task write
    // out first.
    std::map<std::string, std::string> read;
    for (int attempt = 0; attempt < 60 && read["latest"].empty(); ++attempt) {
        read = pythonRead(historyPort);
        if (read["latest"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(read["version"], "263");
    EXPECT_EQ(read["instrument"], std::to_string(0x304050));  // the low three bytes of the MAC
    ASSERT_FALSE(read["latest"].empty());
    EXPECT_NE(read["items"].find("consumed True"), std::string::npos) << read["items"];
    EXPECT_GE(std::stod(read["refreshed-latest"]), std::stod(read["latest"]));

    // Our client in this process through the same port.
    kernel::clockStart(kernel::ClockMode::Real);
    history::uhhSetServerPort(static_cast<u16>(historyPort));
    history::UhhNavApi* nav = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(nav, nullptr);
    history::HeaderData* header = history::AllocHeaderData();
    EXPECT_EQ(history::GetHeaderData(nav, 0, -1, header, 0, 1000), 0);
    history::DrawData* draw = history::AllocDrawData(0, 0);
    EXPECT_EQ(history::WebGetDrawData(nav, 0, 100, -1, draw, 0, 1000, true, -1, 0, 0), 0);
    EXPECT_GT(draw->samples, 0);
    history::KillDrawData(draw);
    history::KillHeaderData(header);
    // A client that stays connected does not hold the instrument's stop up.
    history::UhhNavApi* staying = history::GetNewUhhNav("127.0.0.1");
    ASSERT_NE(staying, nullptr);
    EXPECT_EQ(q.stop(SIGTERM), 0) << q.process().drained();
    history::KillUhhNav(staying);
    history::KillUhhNav(nav);
    kernel::clockShutdown();
}

}  // namespace
