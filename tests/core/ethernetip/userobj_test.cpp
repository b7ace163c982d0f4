// The adapter's application objects: the vendor object over the register map and the commit of
// what it writes, the configuration assembly, identity and the TCP/IP and Ethernet Link attributes.
#include <atomic>
#include <cstring>

#include "access/connection.h"
#include "base/be.h"
#include "eip/cip_status.h"
#include "eip_fixture.h"
#include "kernel/clock.h"
#include "nvol/nvol.h"
#include "nvol/nvol_task.h"
#include "nvol/own_writes.h"
#include "param/seams.h"
#include "testsupport/kernel_task.h"

namespace eipcore {
namespace {

using Bytes = std::vector<u8>;

TEST_F(EipTest, TheVendorObjectMapsRegistersAndDataWords) {
    // Register 4202 is the fixture's Short (-100..100, Full Configuration to change).
    ASSERT_EQ(write(4202, {7}).exception, 0);
    struct Case {
        const char* what;
        u8 service;
        Bytes path;
        Bytes data;
        int result;
        u8 general;
        Bytes reply;
    };
    // A path that the object does not take gives result -1; one that it takes gives 0 with a
    // general status. In the paths 0x20 and 0x21 carry the class, 0x24 and 0x25 the instance and
    // 0x30 the attribute; the 16-bit forms have a pad byte and then the low byte first, so 0x6A,
    // 0x10 is 0x106A = 4202. The assembly holds 50 words, so the sets of 98 and 102 bytes lie just
    // below and just above the exact 100.
    const Case cases[] = {
        {"register read", 0x0E, {0x20, 0xA2, 0x25, 0x00, 0x6A, 0x10, 0x30, 0x01}, {}, 0, 0x00, {7, 0}},
        {"16-bit class segment",
         0x0E,
         {0x21, 0x00, 0xA2, 0x00, 0x25, 0x00, 0x6A, 0x10, 0x30, 0x01},
         {},
         0,
         0x00,
         {7, 0}},
        {"register 0", 0x0E, {0x20, 0xA2, 0x24, 0x00, 0x30, 0x01}, {}, 0, 0x16, {}},
        {"instance before class", 0x0E, {0x24, 0x01, 0x20, 0xA2, 0x30, 0x01}, {}, -1, 0, {}},
        {"class twice", 0x0E, {0x20, 0xA2, 0x20, 0xA2, 0x24, 0x01, 0x30, 0x01}, {}, -1, 0, {}},
        {"no instance", 0x0E, {0x20, 0xA2, 0x30, 0x01}, {}, -1, 0, {}},
        {"another segment kind", 0x0E, {0x20, 0xA2, 0x24, 0x01, 0x28, 0x01}, {}, -1, 0, {}},
        {"class 0x72", 0x0E, {0x20, 0x72, 0x24, 0x01, 0x30, 0x01}, {}, -1, 0, {}},
        {"path cut in a 16-bit segment", 0x0E, {0x20, 0xA2, 0x25, 0x00, 0x6A}, {}, -1, 0, {}},
        {"without attribute", 0x0E, {0x20, 0xA2, 0x24, 0x01}, {}, -1, 0, {}},
        {"other service", 0x01, {0x20, 0xA2, 0x24, 0x01, 0x30, 0x01}, {}, 0, 0x08, {}},
        {"set one byte", 0x10, {0x20, 0xA2, 0x25, 0x00, 0x6A, 0x10, 0x30, 0x01}, {1}, 0, 0x13, {}},
        {"set three bytes", 0x10, {0x20, 0xA2, 0x25, 0x00, 0x6A, 0x10, 0x30, 0x01}, {1, 0, 0}, 0, 0x15, {}},
        {"0x70 revision", 0x0E, {0x20, 0x70, 0x24, 0x00, 0x30, 0x01}, {}, 0, 0x00, {1, 0}},
        {"0x70 word count", 0x0E, {0x20, 0x70, 0x24, 0x01, 0x30, 0x01}, {}, 0, 0x00, {50, 0}},
        {"0x70 attribute 2", 0x0E, {0x20, 0x70, 0x24, 0x01, 0x30, 0x02}, {}, 0, 0x14, {}},
        {"0x70 instance 2", 0x0E, {0x20, 0x70, 0x24, 0x02, 0x30, 0x01}, {}, 0, 0x16, {}},
        {"0x70 set", 0x10, {0x20, 0x70, 0x24, 0x01, 0x30, 0x03}, {}, 0, 0x08, {}},
        {"0x71 set instance 0", 0x10, {0x20, 0x71, 0x24, 0x00, 0x30, 0x03}, {}, 0, 0x08, {}},
        {"0x71 set word count", 0x10, {0x20, 0x71, 0x24, 0x01, 0x30, 0x01}, {1, 0}, 0, 0x0E, {}},
        {"0x71 set attribute 2", 0x10, {0x20, 0x71, 0x24, 0x01, 0x30, 0x02}, {1, 0}, 0, 0x14, {}},
        {"0x71 set too few words", 0x10, {0x20, 0x71, 0x24, 0x01, 0x30, 0x03}, Bytes(98, 1), 0, 0x13, {}},
        {"0x71 set too many", 0x10, {0x20, 0x71, 0x24, 0x01, 0x30, 0x03}, Bytes(102, 1), 0, 0x15, {}},
        {"0x71 set instance 2", 0x10, {0x20, 0x71, 0x24, 0x02, 0x30, 0x03}, Bytes(100, 1), 0, 0x16, {}},
    };
    for (const Case& c : cases) {
        const Answer a = vendor(c.service, c.path, c.data);
        EXPECT_EQ(a.result, c.result) << c.what;
        // After -1 the status and data carry no answer, so they are not compared.
        if (c.result != 0) continue;
        EXPECT_EQ(a.general, c.general) << c.what;
        EXPECT_EQ(a.data, c.reply) << c.what;
    }

    Bytes words(100, 0);
    words[2] = 0x00;
    words[3] = 0x10;
    EXPECT_EQ(vendor(0x10, {0x20, 0x71, 0x24, 0x01, 0x30, 0x03}, words).general, 0x00);
    EXPECT_EQ(eips_userobj_get_asm(1, 0)[3], 0x10) << "the words land in the consumed assembly";
    EXPECT_EQ(vendor(0x0E, {0x20, 0x71, 0x24, 0x01, 0x30, 0x03}).data, words);
}

TEST_F(EipTest, AScannerSetIsAWriteByNobody) {
    // Nobody is logged in on the EtherNet/IP slot: a parameter that needs a right refuses.
    const Bytes path = {0x20, 0xA2, 0x25, 0x00, 0x6A, 0x10, 0x30, 0x01};
    EXPECT_EQ(vendor(0x10, path, {9, 0}).general, 0x14);
    EXPECT_EQ(read(4202, 1).regs, std::vector<u16>{0});
    // The flag is given back: cyclic writes on the same slot go on.
    EXPECT_TRUE(eips_takeDataCacheLock(false));
    // The take above succeeds only if the refused set gave the flag back, so it must be released
    // here again; the slot must not stay marked as writing either.
    eips_giveDataCacheLock();
    EXPECT_FALSE(connectionGetWriting(CONNECTION_SLOT_EIP));
}

// A Set that changed stored data is answered once a whole cycle of the store begun after it has put
// it on the host's disk, as a Modbus master's write is; one whose commit does not come in time is
// refused as a failed store. A Set that changes nothing is answered at once.
TEST_F(EipTest, ASetIsAnsweredOnceTheStoreHasItOnTheDisk) {
    // The store counts a commit that changes bytes, as the real one does.
    static constexpr ParamHooks kStore{
        .instrument_mode = [](void*) { return fx::world().mode; },
        .nv_commit = [](void*, u8* dest, const u8* bytes, u8 length, u8) -> u8 {
            // The comparison has to come before the copy, since afterwards the bytes are equal and
            // no change would be noted.
            if (std::memcmp(dest, bytes, length) != 0) nvol::note_change();
            std::memcpy(dest, bytes, length);
            return 0;
        },
    };
    // The hooks are passed by address, so they are static and stay valid after the test body ends.
    param_ports::set_hooks(&kStore);
    nvol_task store(nullptr);  // its cycles run when the test says
    // Register 24576, the first character of the fixture's stored Name, which nobody may change.
    const Bytes name = {0x20, 0xA2, 0x25, 0x00, 0x00, 0x60, 0x30, 0x01};
    // -1 stands for no answer yet; it is atomic because the request's task writes it and the test
    // reads it.
    std::atomic<int> general{-1};
    // The set runs in a task of its own because it waits for the store, which this test drives
    // itself. clockSettle lets that task get as far as it can. The character is copied, since the
    // task may still run after this call, while general and name live to the end of the test.
    const auto set = [&](char character) {
        general.store(-1);
        testsupport::spawnTask([&general, &name, character] {
            general.store(vendor(0x10, name, {u8(character), 0}).general);
        });
        ASSERT_TRUE(kernel::clockSettle());
    };
    set('Q');
    EXPECT_EQ(general.load(), -1) << "answered before the store's cycle";
    store.next_transaction();
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(general.load(), eip::CIP_OK);
    EXPECT_EQ(read(24576, 1).regs, std::vector<u16>{'Q'});
    set('Q');
    // The bytes equal the stored ones, so the hook notes no change and there is no cycle to wait
    // for.
    EXPECT_EQ(general.load(), eip::CIP_OK) << "nothing changed: answered at once";
    set('R');
    // Stops one tick before the limit, where the set must still wait; the single tick after it
    // ends the wait with a failure.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(nvol::kCommitWaitSeconds * sysClkRateGet() - 1));
    EXPECT_EQ(general.load(), -1);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(general.load(), eip::CIP_STORE_OPERATION_FAILURE) << "no cycle of the store came";
}

TEST_F(EipTest, TheConfigurationAssemblyIsAcceptedOnlyEmptyOrAs128) {
    const u8 data[2] = {1, 2};
    struct Case {
        u16 instance;
        const u8* data;
        u16 size;
        bool statuses;
        int result;
        u8 general;
        u16 extended;
    };
    // Instance 128 is accepted with or without data, instance 5 only without. A size of 4 with a
    // null pointer is refused, and so is a call without status pointers even for data that is
    // otherwise accepted; only the wrong instance with data fills in a general and an extended
    // status.
    const Case cases[] = {
        {128, nullptr, 0, true, 0, 0, 0},    {128, data, 2, true, 0, 0, 0},    {5, nullptr, 0, true, 0, 0, 0},
        {5, data, 2, true, 1, 0x01, 0x0129}, {128, nullptr, 4, true, 1, 0, 0}, {128, data, 2, false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        u8 general = 0;
        u16 extended = 0;
        const int r = eips_userobj_cfg_asm_process(c.instance, c.data, c.size, c.statuses ? &general : nullptr,
                                                   c.statuses ? &extended : nullptr);
        EXPECT_EQ(r, c.result) << c.instance << " size " << c.size;
        EXPECT_EQ(general, c.general) << c.instance << " size " << c.size;
        EXPECT_EQ(extended, c.extended) << c.instance << " size " << c.size;
    }
}

TEST_F(EipTest, TcpIpAndEthernetLinkAttributes) {
    struct Case {
        bool tcpip;
        u8 attribute;
        u8 status;
        Bytes value;
    };
    // Numbers go out low byte first. Attribute 5 is 22 bytes: the three words of the fixture's
    // network hook, so 0xC0A86F05 reads 05 6F A8 C0, and ten zero bytes. Attribute 4 counts its
    // path in 16-bit words: 2 for the four bytes 20 F6 24 01.
    const Case cases[] = {
        {true, 1, 0x00, {1, 0, 0, 0}},
        {true, 2, 0x00, {100, 0, 0, 0}},
        {true, 3, 0x00, {0, 0, 0, 0}},
        {true, 4, 0x00, {2, 0, 0x20, 0xF6, 0x24, 0x01}},
        {true, 5, 0x00, {0x05, 0x6F, 0xA8, 0xC0, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x6F, 0xA8,
                         0xC0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0}},
        {true, 6, 0x00, {0, 0}},
        {true, 7, 0x14, {}},
        {false, 1, 0x00, {0, 0, 0, 0}},
        {false, 2, 0x00, {13, 0, 0, 0}},
        {false, 3, 0x00, {0x02, 0x10, 0x20, 0x30, 0x40, 0x50}},
        {false, 4, 0x14, {}},
        {false, 5, 0x14, {}},
        {false, 6, 0x14, {}},
    };
    for (const Case& c : cases) {
        u8 out[32];
        u16 len = 0;
        const u8 st = c.tcpip ? eips_usersock_getTCPObj_attr(c.attribute, out, sizeof out, &len)
                              : eips_usersock_getEthLinkObj_attr(c.attribute, out, sizeof out, &len);
        EXPECT_EQ(st, c.status) << (c.tcpip ? "TCP/IP " : "Ethernet Link ") << int(c.attribute);
        if (st == 0) EXPECT_EQ(Bytes(out, out + len), c.value) << int(c.attribute);
    }
    u16 len = 0;
    EXPECT_EQ(eips_usersock_getTCPObj_attr(1, nullptr, 0, &len), 0x18) << "no buffer";
    // These attributes can be read but not set, which gives 0x0E; attribute 6 of the Ethernet Link
    // is not supported at all and gives 0x14, as on reading.
    for (u8 attribute : {3, 5, 6}) EXPECT_EQ(eips_usersock_setTCPObj_attr(attribute, nullptr, 0), 0x0E);
    EXPECT_EQ(eips_usersock_setEthLinkObj_attr(6, nullptr, 0), 0x14);
}

TEST_F(EipTest, IdentityCarriesTheMacSerialAndTheProductCode) {
    EXPECT_EQ(eips_userobj_getSerialNumber(), 0x20304050u);
    u8 item[80];
    const u16 n = eips_userobj_list_identity(item, sizeof item);
    // Four bytes of item type and length, 2 of protocol version, 16 of socket address, 15 of fixed
    // identity fields with the name's length byte, 8 of name and 1 of state: 46, of which the
    // length field counts 42.
    ASSERT_EQ(n, 4u + 2 + 16 + 15 + 8 + 1);
    EXPECT_EQ(load_le<u16>(item), 0x0C);
    EXPECT_EQ(load_le<u16>(item + 2), n - 4);
    // The socket address is big-endian, unlike the fields around it, so 2 is read high byte first.
    EXPECT_EQ(load_be<u16>(item + 6), 2);
    EXPECT_EQ(load_be<u32>(item + 10), 0x7F000001u);
    EXPECT_EQ(load_le<u32>(item + 32), 0x20304050u);
    EXPECT_EQ(item[36], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item + 37), 8), "fenlodax");
    EXPECT_EQ(item[45], 0xFF);
    EXPECT_EQ(eips_userobj_list_identity(item, 40), 0) << "too small a buffer";
    u8 name[40];
    // One length byte and the eight characters of the name.
    EXPECT_EQ(eips_userobj_identity_name(name, sizeof name), 9);
    EXPECT_EQ(eips_usersys_reset(1), 0);
    EXPECT_EQ(eips_usersys_reset(2), -2);
}

}  // namespace
}  // namespace eipcore
