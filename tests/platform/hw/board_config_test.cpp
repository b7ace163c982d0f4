// board.toml: defaults, a unique MAC per state directory, and refused values.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hw/board_config.h"
#include "testsupport/temp_dir.h"

namespace {

// Two separate directories are needed because the address is compared between them, while the
// later re-read goes back to the first one. ASSERT_TRUE leaves the test before an empty optional
// could be dereferenced.
TEST(BoardConfig, FreshDirectoryGetsDefaultsAndItsOwnMac) {
    testsupport::TempDir a;
    testsupport::TempDir b;
    std::string error;
    const auto first = hw::loadOrCreateBoardConfig(a.path().string(), &error);
    ASSERT_TRUE(first) << error;
    const auto second = hw::loadOrCreateBoardConfig(b.path().string(), &error);
    ASSERT_TRUE(second) << error;
    // 4 << 20 is 4194304, the larger of the two sizes that the refusal message for sram_size
    // allows.
    EXPECT_EQ(first->sramSize, 4u << 20);
    EXPECT_EQ(first->watchdogPolicy, hw::WatchdogPolicy::Reset);
    // The two low bits of the first octet are flags: bit 0 marks multicast, bit 1 a locally
    // administered address. Masked with 0x03 the result must be 0x02, so 0x02 or 0xFE pass, while
    // 0x01 (multicast) and 0x00 (a manufacturer's address) do not.
    EXPECT_EQ(first->mac[0] & 0x03, 0x02);
    EXPECT_NE(first->mac, second->mac);
    // Written once: reading again gives the same address.
    const auto again = hw::loadOrCreateBoardConfig(a.path().string(), &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mac, first->mac);
}

// The RAM size and the watchdog policy given here differ from the defaults checked in the test
// above, so a parser that skipped those keys would be caught.
TEST(BoardConfig, ParsesEverySection) {
    std::string error;
    const auto c = hw::parseBoardConfig(
        "[memory]\nsram_size = 2097152\nnor_size = 67108864\n"
        "[identity]\nmac = \"02:11:22:33:44:55\"\nboard_version = 5\nblank_mac = true\n"
        "[power]\nbattery_good = false\n[redundancy]\npartner_lines = 512\n"
        "[watchdog]\npolicy = \"log\"\nfpga_timeout_ms = 750\n[ports]\nmodbus = 1502\nhttp = 8080\n"
        "ethernetip = 44819\nethernetip_io = 2223\nethernetip_broadcast = 44001\nmodbus_master = 1503\nserial = "
        "\"/dev/pts/7\"\n[ethernet]\nhost_interface = \"lo\"\ndnssd = true\n",
        &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->sramSize, 2u << 20);
    EXPECT_EQ(c->norSize, 64u << 20);
    EXPECT_EQ(hw::formatMac(c->mac), "02:11:22:33:44:55");
    EXPECT_EQ(c->boardVersion, 5);
    EXPECT_TRUE(c->blankMac);
    EXPECT_FALSE(c->batteryGood);
    EXPECT_EQ(c->partnerLines, 512);
    EXPECT_EQ(c->watchdogPolicy, hw::WatchdogPolicy::LogOnly);
    // 750 lies above the lower limit of 500 ms that the refusal test probes with 499.
    EXPECT_EQ(c->fpgaWatchdogTimeoutMs, 750u);
    // at() throws for a service that was not stored, so a dropped key fails the test instead of
    // reading as port 0.
    EXPECT_EQ(c->ports.at("modbus"), 1502);
    EXPECT_EQ(c->ports.at("http"), 8080);
    EXPECT_EQ(c->ports.at("ethernetip"), 44819);
    EXPECT_EQ(c->ports.at("ethernetip_io"), 2223);
    EXPECT_EQ(c->ports.at("ethernetip_broadcast"), 44001);
    EXPECT_EQ(c->ports.at("modbus_master"), 1503);
    EXPECT_EQ(c->hostInterface, "lo");
    EXPECT_TRUE(c->dnssd);
    // The terminal's path stands under [ports] in the text but arrives in its own field, since the
    // ports map holds numbers.
    EXPECT_EQ(c->serialPath, "/dev/pts/7");
}

// Each refusal names the file, the line and the key, so a user finds the mistake at once.
TEST(BoardConfig, RefusesBadValuesNamingLineAndKey) {
    struct Case {
        std::string text;  // after a valid [identity] with a MAC address on lines 1-2
        const char* message;
    };
    const Case cases[] = {
        {"[memory]\nsram_size = 1000\n", "board.toml line 4: memory.sram_size must be 2097152 or 4194304"},
        {"[memory]\nnor_size = 1\n", "board.toml line 4: memory.nor_size must be"},
        {"[cpu]\nspmf = 16\n", "board.toml line 4: cpu.spmf must be an integer in 0..15"},
        {"board_version = 16\n", "board.toml line 3: identity.board_version must be an integer in 0..15"},
        {"[watchdog]\npolicy = \"sometimes\"\n", "board.toml line 4: watchdog.policy must be \"reset\" or \"log\""},
        {"[watchdog]\npolicy = 1\n", "board.toml line 4: watchdog.policy must be a quoted text"},
        {"[watchdog]\nfpga_timeout_ms = 499\n",
         "board.toml line 4: watchdog.fpga_timeout_ms must be an integer in 500.."},
        {"[ports]\nmodbus = 70000\n", "board.toml line 4: ports.modbus must be a port number"},
        {"[ports]\nmodbus = \"1502\"\n", "board.toml line 4: ports.modbus must be a port number"},
        {"[ports]\nsmtp = 25\n", "board.toml line 4: ports.smtp is not a service"},
        {"[ports]\nserial = 3\n", "board.toml line 4: ports.serial must be the quoted path of a terminal"},
        {"[ports]\nserial = \"pts/3\"\n", "board.toml line 4: ports.serial must be the quoted path of a terminal"},
        {"[ethernet]\nhost_interface = 3\n", "board.toml line 4: ethernet.host_interface must be a quoted text"},
        {"[ethernet]\ndnssd = \"yes\"\n", "board.toml line 4: ethernet.dnssd must be true or false"},
        {"[power]\nbattery_good = 3\n", "board.toml line 4: power.battery_good must be true or false"},
        // Values that are not TOML at all still name their key.
        {"[power]\nbattery_good = yes\n", "board.toml line 4: power.battery_good must be true or false"},
        {"[cpu]\nspmf = five # comment\n", "board.toml line 4: cpu.spmf must be an integer"},
        {"bootrom_version = 1.00\n", "board.toml line 3: identity.bootrom_version must be a quoted text"},
        {"[slot_3]\nident = \"8\n", "board.toml line 4: slot_3.ident must be an integer"},
        {"[ports]\nmodbus = 1502.5\n", "board.toml line 4: ports.modbus must be a port number"},
        {"[ports]\nsmtp = on\n", "board.toml line 4: ports.smtp is not a service"},
        {"[power]\nbattery_fine = yes\n", "board.toml line 4: power.battery_fine is not a key of this file"},
        {"[power]\nbattery_fine = true\n", "board.toml line 4: power.battery_fine is not a key of this file"},
        {"[powr]\n", "board.toml line 3: [powr] is not a section of this file"},
        {"bootrom_version = 1\n", "board.toml line 3: identity.bootrom_version must be a quoted text"},
        {"\n\nthis is = = not toml", "board.toml line 5: is not understood"},
        {"board_version = 1 # \xef\xbb\xbb\n", "board.toml line 3: is not understood"},
        {"[\x01identity]\n", "board.toml line 3: is not understood"},
        {"[identity]\n", "board.toml line 3: "},  // defined twice: the TOML parser's own message
    };
    for (const Case& c : cases) {
        const std::string text = "[identity]\nmac = \"02:11:22:33:44:55\"\n" + c.text;
        SCOPED_TRACE(text);
        // A fresh string for each case keeps the message of an earlier refusal from satisfying a
        // later check.
        std::string error;
        EXPECT_FALSE(hw::parseBoardConfig(text, &error));
        // rfind with position 0 can match only at the start, so this is a prefix test: it gives 0
        // when the error begins with the message and npos otherwise. The table can therefore leave
        // out the tail of a long message.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

// A module's serial names the file of its memory and belongs to one module: a name of plain
// characters, and not two fitted modules with the same one. A module without one has none.
TEST(BoardConfig, AModuleSerialIsAPlainNameOfOneModule) {
    const std::string head = "[identity]\nmac = \"02:11:22:33:44:55\"\n[slot_0]\nident = 64\n";
    std::string error;
    const auto good = hw::parseBoardConfig(head + "serial = \"AI2-0815_x\"\n[slot_2]\nident = 64\n", &error);
    ASSERT_TRUE(good) << error;
    // The modules are indexed by slot number, not by order in the file: [slot_2] is the second
    // section but lands in element 2.
    EXPECT_EQ(good->modules[0].serial, "AI2-0815_x");
    EXPECT_EQ(good->modules[2].serial, "");
    const struct {
        std::string text;
        const char* message;
    } bad[] = {
        {"serial = \"\"\n", "board.toml line 5: slot_0.serial must be 1..32 letters, digits, '-' or '_'"},
        {"serial = \"../x\"\n", "board.toml line 5: slot_0.serial must be 1..32 letters"},
        {"serial = \"a b\"\n", "board.toml line 5: slot_0.serial must be 1..32 letters"},
        {"serial = \"" + std::string(33, '7') + "\"\n", "board.toml line 5: slot_0.serial must be 1..32 letters"},
        {"serial = 4711\n", "board.toml line 5: slot_0.serial must be a quoted text"},
        {"serial = \"A1\"\n[slot_3]\nident = 69\nserial = \"A1\"\n",
         "board.toml line 8: slot_3.serial is already the serial of slot_0"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        // The string is shared by all cases here, so it is emptied before each one.
        error.clear();
        EXPECT_FALSE(hw::parseBoardConfig(head + b.text, &error));
        EXPECT_EQ(error.rfind(b.message, 0), 0u) << error;
    }
    // 32 characters is the longest serial accepted; the table above refuses 33.
    EXPECT_TRUE(hw::parseBoardConfig(head + std::string("serial = \"") + std::string(32, '7') + "\"\n", &error))
        << error;
}

// A new file keeps the standard ports for whoever may open them, and moves each one below 1024
// above it for anybody else, so that the instrument answers out of the box.
TEST(BoardConfig, NewFileMovesLowPortsOnlyForAnUnprivilegedUser) {
    const std::array<std::uint8_t, 6> mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string error;
    // The generated text goes back through the parser, which shows that a new file is one the
    // instrument can start from.
    const auto privileged = hw::parseBoardConfig(hw::newBoardText(mac, true), &error);
    ASSERT_TRUE(privileged) << error;
    // An empty map means that the file overrides no port.
    EXPECT_TRUE(privileged->ports.empty());

    const std::string text = hw::newBoardText(mac, false);
    // The text must also tell the user which ports were moved, in this wording and order.
    EXPECT_NE(text.find("502 to 1502, 80 to 8080, 443 to 8443, 21 to 2121, 23 to 2323"), std::string::npos) << text;
    const auto unprivileged = hw::parseBoardConfig(text, &error);
    ASSERT_TRUE(unprivileged) << error;
    const std::map<std::string, int> moved = {
        {"modbus", 1502}, {"http", 8080}, {"https", 8443}, {"ftp", 2121}, {"telnet", 2323}};
    // Whole maps are compared, so a port moved needlessly fails the test just as a missing one
    // does.
    EXPECT_EQ(unprivileged->ports, moved);
    EXPECT_EQ(hw::formatMac(unprivileged->mac), "02:11:22:33:44:55");
}

// A new file's comments name every module kind the instrument recognises by its identification
// byte, and send the reader for the printer to the developers' document.
TEST(BoardConfig, NewFileNamesEveryModuleKind) {
    const std::string text = hw::newBoardText({0x02, 0, 0, 0, 0, 1}, false);
    // Each entry is the identification byte in decimal followed by the name of the kind, as the
    // file's comments must spell them.
    const char* kinds[] = {"1 DI4",     "4 DI8_LG", "5 DI8_CO",  "6 DI6_MV",  "7 DI6_HV",  "8 DI16", "16 DO4_LG",
                           "17 DO4_24", "21 DO8",   "22 DO16",   "32 RLY4",   "34 RLY8",   "64 AI2", "66 ZI",
                           "67 AI3",    "69 AI4",   "70 AI8_TC", "71 AI8_MA", "72 AI8_RT", "80 AO2", "96 FI2"};
    // The copy into a std::string is what allows the concatenation and the size() below.
    for (const std::string kind : kinds) {
        // The leading space keeps a number from matching the tail of a longer one: " 6 DI6_MV" is
        // not found in "16 DI6_MV".
        const std::size_t at = text.find(" " + kind);
        ASSERT_NE(at, std::string::npos) << kind;
        // The character after the name must end it, so that "64 AI2" does not pass on a longer
        // name such as "64 AI2_X". With a match at 100, the five characters of "1 DI4" take 101 to
        // 105 and the check reads 106. At the very end of the text the index equals size(), where
        // std::string yields a null character and the check fails cleanly.
        EXPECT_TRUE(text[at + 1 + kind.size()] == ',' || text[at + 1 + kind.size()] == ' ') << kind;
    }
    EXPECT_NE(text.find("printer on the host port (see docs/developers.md)"), std::string::npos);
    EXPECT_EQ(text.find("README"), std::string::npos);
}

// Unlike the tables above, each text here is the whole file, because the [identity] section itself
// is what varies.
TEST(BoardConfig, MacAddressMustBeAUsableUnicastOne) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A missing key has no line to point at, so that message carries the file name alone. The
    // broadcast address ff:ff:ff:ff:ff:ff is reported as multicast because the low bit of its
    // first octet is set; all zeros has that bit clear and needs a refusal of its own.
    const Case cases[] = {
        {"[memory]\nsram_size = 2097152\n", "board.toml: identity.mac is missing"},
        {"[identity]\nmac = \"02:11:22\"\n", "board.toml line 2: identity.mac must look like"},
        {"[identity]\nmac = 0x0211\n", "board.toml line 2: identity.mac must be a quoted text"},
        {"[identity]\nmac = \"00:00:00:00:00:00\"\n", "board.toml line 2: identity.mac is all zeros"},
        {"[identity]\nmac = \"01:00:5e:00:00:01\"\n", "board.toml line 2: identity.mac is a multicast address"},
        {"[identity]\nmac = \"ff:ff:ff:ff:ff:ff\"\n", "board.toml line 2: identity.mac is a multicast address"},
        {"", "board.toml: holds no settings"},
        {"# only a comment\n", "board.toml: holds no settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(hw::parseBoardConfig(c.text, &error, "board.toml"));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

// One path is put through three states in turn: an empty file, a directory, and a file with an
// unknown key. Each state has to be removed before the next can take its name.
TEST(BoardConfig, FileProblemsNameThePath) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/board.toml";
    std::string error;
    // Opening and closing the stream leaves a file of length zero. It must be refused, not
    // replaced by a default one, which would give the board a new MAC address.
    std::ofstream(path).close();
    EXPECT_FALSE(hw::loadOrCreateBoardConfig(dir.str(), &error));
    EXPECT_EQ(error, path + " is empty: restore it, or remove it so that a default one is written");
    std::filesystem::remove(path);
    // A directory cannot be created while a file holds the name, hence the removal before it.
    std::filesystem::create_directory(path);
    EXPECT_FALSE(hw::loadOrCreateBoardConfig(dir.str(), &error));
    EXPECT_EQ(error.rfind(path + " is a directory", 0), 0u) << error;
    std::filesystem::remove(path);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(path) << "[identity]\nmac = \"02:11:22:33:44:55\"\n[usb]\nstick = true\n";
    EXPECT_FALSE(hw::loadOrCreateBoardConfig(dir.str(), &error));
    // The full path stands where the parser's own tests see the bare name board.toml.
    EXPECT_EQ(error, path + " line 4: usb.stick is not a key of this file");
}

}  // namespace
