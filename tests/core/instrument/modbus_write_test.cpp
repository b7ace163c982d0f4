// Instrument parameters written over Modbus reach their effects: a login through "User Id" and
// "Password", refusals that come back as exceptions, and security data applied through the
// instrument. The requests take the slave's request path with the production register map.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "../../../core/instrument/effects/effects.h"
#include "access/connection.h"
#include "access/security_services.h"
#include "base/be.h"
#include "blockgen/qv_instrument.h"
#include "encryption/full_encryption.h"
#include "instrument/instrument.h"
#include "instrument_fixture.h"
#include "kernel/kernel.h"
#include "model/instances.h"
#include "model/resolve.h"
#include "nvmem/security_area.h"
#include "param/rules.h"
#include "slave/mb_status.h"
#include "slave/modbus_tab.h"
#include "slave/request.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"
#include "usertable/user_table.h"

namespace instrument_test {
namespace {

constexpr u8 kSlot = 7;
constexpr u16 kAlice = 5;  // Full Configuration, Set Clock, Edit Access Permissions
constexpr u16 kOper = 6;   // Edit Own Password only
constexpr u8 kInstrumentClass = 0xE8;

// The register map's entry of the instrument parameter with this alterability rule (and name,
// where rules are shared).
const ModbusTabEntry& entry_of(u16 rule, const char* name = nullptr) {
    static const ModbusTabEntry none{};
    for (u32 i = 0; i < GetModbusTabSize(); ++i) {
        const CISP cisp = modbus_tab[i].cisp;
        ResolvedParam p{};
        if (cisp_class(cisp) != kInstrumentClass || !resolve_cisp(cisp, &p) || p.desc->alter != rule) continue;
        if (name == nullptr || param_name(cisp) == name) return modbus_tab[i];
    }
    ADD_FAILURE() << "no register for rule " << rule;
    return none;
}

u16 register_of(u16 rule, const char* name = nullptr) { return entry_of(rule, name).reg; }

class ModbusWriteTest : public InstrumentTest {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        InstrumentTest::SetUp();
        g_ParameterDBSem = nullptr;  // an earlier test's kernel took its semaphore with it
        ASSERT_TRUE(create_ParameterDBSem());
        UserSecurityTable& t = security_table();
        setDefaultSecurity(&t);
        t.user_count = 7;
        std::strcpy(t.users[4].password, "eng");  // the Engineer claimed: no lockdown
        t.lockdown = 0;
        t.management[ENUM_PasswordsExpire] = 0;
        t.management[ENUM_PasswordRetries] = 0;
        add_user(kAlice, "alice", "secret12", {ENUM_FullConfiguration, ENUM_SetClock, ENUM_EditAccessPermissions});
        add_user(kOper, "oper", "oper-pw1", {ENUM_EditOwnPassword});
        security_ports::set_user_table(&usersecurity::user_table_hooks());
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kSlot));
        ctx_.regs.connection = kSlot;
        nv()->time_zone = 13;  // GMT
    }
    void TearDown() override {
        connectionTableClose();
        security_ports::set_user_table(nullptr);
        InstrumentTest::TearDown();
        board_.reset();
    }
    static void add_user(u16 user, const char* name, const char* password, std::initializer_list<u8> permissions) {
        UserRecord& r = security_table().users[user];
        r = UserRecord{};
        std::strcpy(r.name, name);
        std::strcpy(r.password, password);
        for (const u8 p : permissions) r.permissions[p] = 1;
    }

    // One request (its length field is filled in); answers the exception (0 for a normal reply).
    u8 request(std::vector<u8> rq) {
        rq[5] = static_cast<u8>(rq.size() - MB_HEADER);
        std::vector<u8> reply(MB_REPLY_ROOM);
        reply.resize(processTransaction(ctx_, rq.data(), rq.size(), reply.data()));
        return (reply.at(7) & 0x80) != 0 ? reply.at(8) : 0;
    }
    // Function 16 at reg.
    u8 write(u16 reg, const std::vector<u16>& values) {
        std::vector<u8> rq = {0x12,
                              0x34,
                              0,
                              0,
                              0,
                              0,
                              1,
                              16,
                              static_cast<u8>(reg >> 8),
                              static_cast<u8>(reg),
                              0,
                              static_cast<u8>(values.size()),
                              static_cast<u8>(2 * values.size())};
        for (const u16 v : values) {
            rq.push_back(static_cast<u8>(v >> 8));
            rq.push_back(static_cast<u8>(v));
        }
        return request(rq);
    }
    // Function 107 at the parameter's address, as the PC tool and the web's sessions write.
    u8 write_by_address(CISP cisp, const std::vector<u16>& values) {
        std::vector<u8> rq = {0x12, 0x34, 0, 0, 0, 0, 1, 107};
        for (const u16 word : {static_cast<u16>(cisp >> 16), static_cast<u16>(cisp), static_cast<u16>(values.size())}) {
            rq.push_back(static_cast<u8>(word >> 8));
            rq.push_back(static_cast<u8>(word));
        }
        rq.push_back(static_cast<u8>(2 * values.size()));
        for (const u16 v : values) {
            rq.push_back(static_cast<u8>(v >> 8));
            rq.push_back(static_cast<u8>(v));
        }
        return request(rq);
    }
    // A text with its terminator, one character per register.
    u8 write_text(u16 reg, const std::string& text) {
        std::vector<u16> v(text.begin(), text.end());
        v.push_back(0);
        return write(reg, v);
    }
    // Stages a text as the PC tool does: its battery-backed form written through function 106,
    // 100 registers a request. Answers the first exception (0 when every write was taken).
    u8 stage(const std::string& text) {
        std::vector<u8> image;
        {
            SecurityLock lock;
            const std::vector<u8> before(sysReadSecurity(0), sysReadSecurity(0) + kSecuritySize);
            EXPECT_EQ(usersecurity::store_nvram_text(text), 0);
            const u8* area = sysReadSecurity(0);
            image.assign(area, area + 4 + load_be<u32>(area));
            sysWriteSecurity(before.data(), 0, kSecuritySize, 0);
        }
        image.resize((image.size() + 1) & ~std::size_t{1});
        for (std::size_t at = 0; at < image.size(); at += 200) {
            const std::size_t n = std::min<std::size_t>(200, image.size() - at);
            std::vector<u8> rq = {0x12,
                                  0x34,
                                  0,
                                  0,
                                  0,
                                  0,
                                  1,
                                  106,
                                  0,
                                  0xD0,
                                  static_cast<u8>(at >> 8),
                                  static_cast<u8>(at),
                                  0,
                                  static_cast<u8>(n / 2),
                                  static_cast<u8>(n)};
            rq.insert(rq.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + n));
            if (const u8 refused = request(rq); refused != 0) return refused;
        }
        return 0;
    }
    // Logs in through the id and password registers and waits for the check task's answer.
    u8 log_in(const std::string& name, const std::string& password) {
        EXPECT_EQ(write_text(register_of(588), name), 0);
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);
        EXPECT_EQ(write_text(register_of(591), password), 0);
        EXPECT_TRUE(board_->runInTask([] {
            while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
        }));
        return connectionGetSecurityStatus(kSlot, 0);
    }

    std::vector<u8> status_sequence(const std::string& name, const std::string& password);

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    SlaveContext ctx_;
};

TEST_F(ModbusWriteTest, LoginThroughUserIdAndPassword) {
    EXPECT_EQ(log_in("nobody", "secret12"), 0);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    EXPECT_EQ(log_in("alice", "wrong"), 0);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    EXPECT_EQ(log_in("alice", "secret12"), 1);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), kAlice);
    // The clear password never stays in the instrument's field.
    EXPECT_EQ(ram()->password[0].get(), 0);
}

// The connection's status after the id write, right after the password write (the writer still
// holds the parameter database, so the check task has not run) and once the task has ended.
std::vector<u8> ModbusWriteTest::status_sequence(const std::string& name, const std::string& password) {
    std::vector<u8> seen;
    EXPECT_TRUE(board_->runInTask([&] {
        get_ParameterDBSem();
        EXPECT_EQ(write_text(register_of(588), name), 0);
        seen.push_back(connectionGetSecurityStatus(kSlot, 0));
        EXPECT_EQ(write_text(register_of(591), password), 0);
        seen.push_back(connectionGetSecurityStatus(kSlot, 0));
        release_ParameterDBSem();
        while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
        seen.push_back(connectionGetSecurityStatus(kSlot, 0));
    }));
    return seen;
}

TEST_F(ModbusWriteTest, AnUnknownNameAndAWrongPasswordLookAlikeAtEveryStep) {
    const std::vector<u8> failed{2, 2, 0};
    EXPECT_EQ(status_sequence("nobody", "secret12"), failed);
    EXPECT_EQ(status_sequence("alice", "wrong"), failed);
    EXPECT_EQ(status_sequence("nobody", ""), failed);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    EXPECT_EQ(status_sequence("alice", "secret12"), (std::vector<u8>{2, 2, 1}));
}

// An engine cycle that comes while a master writes a text: it comes once the writer has stored the
// text's first character (just after the audit trail captured the old value), the way the engine
// waits for the parameter database between any two blocks and comes in wherever a writer lets go.
class CycleInAText {
public:
    CycleInAText(qv_instrument_ram_t* ram, qv_instrument_nv_t* nv) {
        s_go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        hooks_.set_audit_old_value = [](void*, CISP cisp) {
            if (cisp != s_at) return;
            s_at = CISP_NONE;
            semGive(s_go);
            taskDelay(1);  // the cycle waits for the database meanwhile
        };
        security_ports::set_audit_trail(&hooks_);
        // The start cycle of the instrument block: it clears the id and password entries.
        testsupport::spawnTask(
            [this, ram, nv] {
                semTake(s_go, WAIT_FOREVER);
                get_ParameterDBSem();
                qv_instrument_execute(FBLOCK_MODE_START | FBLOCK_MODE_CONFIG, reinterpret_cast<u8*>(ram),
                                      reinterpret_cast<u8*>(nv), nullptr, 0);
                release_ParameterDBSem();
                ran_ = true;
            },
            "tCycle");
    }
    ~CycleInAText() {
        security_ports::set_audit_trail(nullptr);
        s_at = CISP_NONE;
    }
    // The next write of this parameter's text lets the cycle in.
    void during(CISP cisp) { s_at = cisp; }
    bool ran() const { return ran_.load(); }

private:
    static inline CISP s_at = CISP_NONE;
    static inline SEM_ID s_go = nullptr;
    AuditTrailHooks hooks_;
    std::atomic<bool> ran_{false};
};

// A text a master writes in one request is stored whole before anything else sees the parameter
// database: a cycle that resets the login entries comes before or after, never half-way, where it
// would leave the id or the password without its first character, a right password refused.
TEST_F(ModbusWriteTest, AnEngineCycleNeverSplitsALoginEntry) {
    struct Case {
        const char* what;
        u16 interrupted;  // rule of the entry the cycle comes in
        bool by_address;  // function 107, else 16
    } cases[] = {
        {"id, function 16", 588, false},
        {"password, function 16", 591, false},
        {"id, function 107", 588, true},
        {"password, function 107", 591, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connectionSetUser(kSlot, 0, 0);
        CycleInAText cycle(ram(), nv());
        cycle.during(entry_of(c.interrupted).cisp);
        u8 status = 0xFF;
        EXPECT_TRUE(board_->runInTask([&] {
            const auto entry = [&](u16 rule, const std::string& text) {
                std::vector<u16> v(text.begin(), text.end());
                v.push_back(0);
                return c.by_address ? write_by_address(entry_of(rule).cisp, v) : write(entry_of(rule).reg, v);
            };
            EXPECT_EQ(entry(588, "alice"), 0);
            EXPECT_EQ(entry(591, "secret12"), 0);
            while (taskNameToId("CHKPASS") != ERROR || taskNameToId("tCycle") != ERROR) taskDelay(1);
            status = connectionGetSecurityStatus(kSlot, 0);
        }));
        EXPECT_TRUE(cycle.ran());
        EXPECT_EQ(status, 1);  // logged in
        EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), kAlice);
    }
}

TEST_F(ModbusWriteTest, RefusedEffectsAnswerWithAnException) {
    ASSERT_EQ(log_in("alice", "secret12"), 1);
    ram()->im = 2;  // the clock and the expected modules are set in configuration mode
    ram()->prevIM = 2;
    ram()->time_of_day = (13 * 3600 + 5 * 60 + 9) * 1000;
    instrument_set_epoch_seconds(12345);
    const u16 date = register_of(0, "Date");
    EXPECT_EQ(write_text(date, "31/04/24"), MB_OUT_OF_RANGE);
    EXPECT_EQ(instrument_get_epoch_seconds(), 12345u);
    EXPECT_EQ(write_text(date, "29/02/24"), 0);
    EXPECT_EQ(instrument_get_epoch_seconds(), 1709211909u);

    const u16 mod5 = register_of(572 + 4);
    EXPECT_EQ(write(mod5, {8}), MB_OUT_OF_RANGE);  // "Unsupported 2"
    EXPECT_EQ(nv()->mod_expected[4], 0);
    EXPECT_EQ(write(mod5, {12}), 0);
    EXPECT_EQ(nv()->mod_expected[4], 12);
}

TEST_F(ModbusWriteTest, ApplySecurityNeedsAWholeStagedTableAndLogsEveryoneOut) {
    ASSERT_EQ(log_in("alice", "secret12"), 1);
    ram()->im = 2;
    ram()->prevIM = 2;
    const u16 apply = register_of(598);
    // Nothing staged yet: refused, nobody logged out.
    EXPECT_EQ(write(apply, {1}), MB_OUT_OF_RANGE);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), kAlice);

    {
        SecurityLock lock;
        UserSecurityTable staged = security_table();
        staged.users[kOper].permissions[ENUM_FullConfiguration] = 1;
        ASSERT_EQ(saveSecurityToNvram(staged), 0);
    }
    EXPECT_EQ(write(apply, {1}), 0);
    EXPECT_EQ(userGetPermission(kOper, ENUM_FullConfiguration), 1);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 6);
    EXPECT_EQ(ram()->apply_security, 0);
}

// A text that changes one user's password and nothing else: the sections before it are empty, so
// it is no whole table.
std::string one_user_text(u16 user, const char* name, const char* password) {
    std::string text = "SECURITY,2,1,7,1,0\n";
    for (u16 n = 0; n < user; ++n) text += "[1," + std::to_string(n) + "]\n";
    CString scrambled;
    FullEncryption::encryptToString(password, user, &scrambled);
    text += "[1," + std::to_string(user) + "]\nEP," + std::string(scrambled.GetChar()) + "\nUN," + name +
            "\nPC,1800000000000\nAP,ENUM_AccountDisabled,1,EAP,ENUM_ForcePasswordChange,0\n[2]\n";
    return text;
}

TEST_F(ModbusWriteTest, EditOwnPasswordStagesOnlyItsOwnPasswordChange) {
    {
        SecurityLock lock;
        add_user(7, "guest", "guest-pw1", {});
        security_table().user_count = 8;
        ASSERT_EQ(saveSecurityToNvram(security_table()), 0);
        ASSERT_EQ(saveSecurityToFile(security_table()), 0);
    }
    const u16 apply = register_of(599);
    // Edit Own Password: a one-user text for one's own entry is staged and applied.
    ASSERT_EQ(log_in("oper", "oper-pw1"), 1);
    EXPECT_EQ(stage(one_user_text(kOper, "oper", "new-oper-pw")), 0);
    EXPECT_EQ(write(apply, {1}), 0);
    EXPECT_EQ(log_in("oper", "new-oper-pw"), 1);
    // Nothing more: a whole table granting more, or another user's password, is refused.
    {
        SecurityLock lock;
        UserSecurityTable more = security_table();
        more.users[kOper].permissions[ENUM_FullConfiguration] = 1;
        EXPECT_EQ(stage(writeSecurityStream(more)), MB_ILLEGAL_FUNCTION);
    }
    EXPECT_FALSE(staged_security_valid());
    EXPECT_EQ(stage(one_user_text(kAlice, "alice", "taken")), MB_ILLEGAL_FUNCTION);
    EXPECT_EQ(log_in("alice", "secret12"), 1);
    // Without Edit Own Password nothing is staged, and the staged data is never read.
    ASSERT_EQ(log_in("guest", "guest-pw1"), 1);
    EXPECT_EQ(stage(one_user_text(7, "guest", "new-guest-pw")), MB_ILLEGAL_FUNCTION);
    ASSERT_EQ(log_in("oper", "new-oper-pw"), 1);
    std::vector<u8> rq = {0x12, 0x34, 0, 0, 0, 0, 1, 103, 0, 0xD0, 0, 0, 0, 2};
    rq[5] = static_cast<u8>(rq.size() - MB_HEADER);
    std::vector<u8> reply(MB_REPLY_ROOM);
    reply.resize(processTransaction(ctx_, rq.data(), rq.size(), reply.data()));
    EXPECT_EQ(reply.at(7), 103 | 0x80);
    EXPECT_EQ(reply.at(8), MB_ILLEGAL_FUNCTION);
}

TEST_F(ModbusWriteTest, ApplyPasswordKeepsTheMinimumLength) {
    ASSERT_EQ(log_in("oper", "oper-pw1"), 1);
    {
        SecurityLock lock;
        security_table().management[ENUM_MinPasswordLength] = 6;
    }
    const u16 apply = register_of(599);
    const auto stage_password = [](const char* password) {
        SecurityLock lock;
        UserSecurityTable staged = security_table();
        std::strcpy(staged.users[kOper].password, password);
        ASSERT_EQ(saveSecurityToNvram(staged), 0);
    };
    stage_password("abc");
    EXPECT_EQ(instrument_effects::default_services().staged_password_length(kOper), 3);
    EXPECT_EQ(write(apply, {1}), MB_OUT_OF_RANGE);
    EXPECT_EQ(log_in("oper", "abc"), 0);  // not applied

    stage_password("longer-pw");
    ASSERT_EQ(log_in("oper", "oper-pw1"), 1);
    EXPECT_EQ(write(apply, {1}), 0);
    EXPECT_EQ(log_in("oper", "longer-pw"), 1);
}

}  // namespace
}  // namespace instrument_test
