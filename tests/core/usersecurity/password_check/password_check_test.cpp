// The password-check tasks: login, signing and authorising entries in clear and encrypted, the
// connection's status, the wiped fields, and the nonce that makes a captured message stale.
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "access/connection.h"
#include "encryption/authenticated_encryption.h"
#include "encryption/device_idm_encryption.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "login/check_login.h"
#include "param/rules.h"
#include "password_check/password_check.h"
#include "security_fixture.h"

namespace {

constexpr u8 kSlot = 8;

template <std::size_t N>
void put(char16be (&field)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? static_cast<u8>(text[i]) : 0;
}

// Base64 text packed two characters per unit, as the PC tool writes it.
template <std::size_t N>
void put_packed(char16be (&field)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        const u16 hi = 2 * i < text.size() ? static_cast<u8>(text[2 * i]) : 0;
        const u16 lo = 2 * i + 1 < text.size() ? static_cast<u8>(text[2 * i + 1]) : 0;
        field[i] = static_cast<u16>((hi << 8) | lo);
    }
}

template <std::size_t N>
bool wiped(const char16be (&field)[N]) {
    for (const auto& unit : field)
        if (unit.get() != 0) return false;
    return true;
}

class PasswordCheck : public SecurityTest {
protected:
    static inline u32 nonce = 500;
    void SetUp() override {
        SecurityTest::SetUp();
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kSlot));
        ram_ = std::make_unique<qv_instrument_ram_t>();
        std::memset(static_cast<void*>(ram_.get()), 0, sizeof(qv_instrument_ram_t));
        UserSecurityTable& t = security_table();
        t.user_count = 7;
        for (u16 u : {5, 6}) t.users[u].permissions[ENUM_AccountDisabled] = 0;
        std::strcpy(t.users[4].password, "eng");
        std::strcpy(t.users[5].name, "signer");
        std::strcpy(t.users[5].password, "sign-pw");
        t.users[5].permissions[ENUM_Signing] = 1;
        std::strcpy(t.users[6].name, "plain");
        std::strcpy(t.users[6].password, "plain-pw");
        nonce = 500;
        encryption::set_device_data_source({nullptr, [] { return nonce; }});
        password_check_set_hooks({[] { ++nonce; }});
    }
    void TearDown() override {
        password_check_set_hooks({});
        encryption::set_device_data_source({});
        connectionTableClose();
        SecurityTest::TearDown();
    }
    std::string encrypted(const std::string& password) {
        DeviceIDMSymmetricEncryption_Initialise();
        u8 message[255];
        const std::size_t n = DeviceIDMSymmetricEncryption_Encrypt_For_Writing_To_Device(
            password.c_str(), password.size(), message, sizeof message);
        char text[400];
        EXPECT_EQ(BinaryToBase64(message, n, text, sizeof text), 1);
        return text;
    }
    // A session login of user on slot with password, handed to the check task.
    void startCheck(u8 slot, u16 user, const char* password) {
        connectionSetUser(slot, 0, user);
        connectionSetSecurityStatus(slot, 0, 2);
        put(ram_->password, password);
        ASSERT_TRUE(checkPassword(slot, 0, ram_.get()));
    }
    void advance(int ticks) {
        ASSERT_TRUE(board_->runInTask([ticks] { taskDelay(ticks); }));
    }
    // The plain user's login on slot with password, checked for a tick.
    void checkPlain(u8 slot, const char* password) {
        startCheck(slot, 6, password);
        advance(1);
    }
    std::unique_ptr<qv_instrument_ram_t> ram_;
};

TEST_F(PasswordCheck, ClearTextLoginsByKind) {
    struct Case {
        u8 kind;
        u16 user;
        const char* password;
        u8 status;
        bool logged_in;
    } cases[] = {
        {0, 4, "eng", LOGIN_OK, true},          {0, 4, "ENG", LOGIN_FAILED, false},
        {1, 5, "sign-pw", LOGIN_OK, true},      {1, 6, "plain-pw", LOGIN_FAILED, false},  // no Signing permission
        {2, 5, "sign-pw", LOGIN_FAILED, false},                                           // no Authorising permission
    };
    for (const Case& c : cases) {
        connectionSetUser(kSlot, c.kind, c.user);
        connectionSetSecurityStatus(kSlot, c.kind, 2);
        put(c.kind == 0 ? ram_->password : (c.kind == 1 ? ram_->signing_password : ram_->authorising_password),
            c.password);
        checkPasswordTask(kSlot, c.kind, ram_.get(), connectionUserSerial(kSlot, c.kind));
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, c.kind), c.status) << int(c.kind) << " " << c.password;
        EXPECT_EQ(connectionGetLoggedInUser(kSlot, c.kind), c.logged_in ? c.user : 0)
            << int(c.kind) << " " << c.password;
        EXPECT_TRUE(wiped(ram_->password) && wiped(ram_->signing_password) && wiped(ram_->authorising_password));
    }
}

TEST_F(PasswordCheck, AnUnknownUserFailsInTheTaskLikeAWrongPassword) {
    // User 0: the id named nobody. Even an empty password (which opens a password-less record)
    // must not log anybody in.
    for (const char* password : {"eng", ""}) {
        for (u8 kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(password) + " kind " + std::to_string(kind));
            connectionSetUser(kSlot, kind, 0);
            connectionSetSecurityStatus(kSlot, kind, 2);
            put(kind == 0 ? ram_->password : (kind == 1 ? ram_->signing_password : ram_->authorising_password),
                password);
            checkPasswordTask(kSlot, kind, ram_.get(), connectionUserSerial(kSlot, kind));
            EXPECT_EQ(connectionGetSecurityStatus(kSlot, kind), LOGIN_FAILED);
            EXPECT_EQ(connectionGetLoggedInUser(kSlot, kind), 0);
            EXPECT_TRUE(wiped(ram_->password) && wiped(ram_->signing_password) && wiped(ram_->authorising_password));
        }
    }
    connectionSetSecurityStatus(kSlot, 0, 2);
    put_packed(ram_->password_encrypted, encrypted("eng"));
    checkEPasswordTask(kSlot, 0, ram_.get(), connectionUserSerial(kSlot, 0));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    EXPECT_TRUE(wiped(ram_->password_encrypted));
    EXPECT_EQ(nonce, 501u);  // the nonce moves as after any check
}

// Nobody named because the instrument logged the entry out (security reloaded, timed out, a
// disabled signer): a password that follows names nobody either, and the status keeps telling
// why, so the master logs in again rather than take a wrong-password answer for a right one.
TEST_F(PasswordCheck, APasswordAfterTheInstrumentLoggedTheEntryOutKeepsItsReason) {
    struct Case {
        u8 status_before;
        u8 status_after;
    } cases[] = {{6, 6}, {5, 5}, {LOGIN_DISABLED, LOGIN_DISABLED}, {2, LOGIN_FAILED}, {0, LOGIN_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status_before));
        connectionSetUser(kSlot, 0, 0);
        connectionSetSecurityStatus(kSlot, 0, c.status_before);
        put(ram_->password, "eng");
        checkPasswordTask(kSlot, 0, ram_.get(), connectionUserSerial(kSlot, 0));
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), c.status_after);
        EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
        EXPECT_TRUE(wiped(ram_->password));
    }
}

TEST_F(PasswordCheck, ASlotWithoutAConnectionStillHasItsFieldWiped) {
    put(ram_->password, "eng");
    checkPasswordTask(2, 0, ram_.get(), connectionUserSerial(2, 0));
    EXPECT_TRUE(wiped(ram_->password));
    put_packed(ram_->password_encrypted, encrypted("eng"));
    checkEPasswordTask(2, 0, ram_.get(), connectionUserSerial(2, 0));
    EXPECT_TRUE(wiped(ram_->password_encrypted));
}

TEST_F(PasswordCheck, ADisabledSignerIsLoggedOut) {
    connectionSetUser(kSlot, 0, 4);
    connectionSetUserLoggedIn(kSlot, 0);
    security_table().users[5].permissions[ENUM_AccountDisabled] = 1;
    connectionSetUser(kSlot, 1, 5);
    put(ram_->signing_password, "sign-pw");
    checkPasswordTask(kSlot, 1, ram_.get(), connectionUserSerial(kSlot, 1));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 1), LOGIN_DISABLED);
    EXPECT_EQ(connectionGetUser(kSlot, 0), 0);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_DISABLED);
}

TEST_F(PasswordCheck, EncryptedPasswordsAndReplay) {
    connectionSetUser(kSlot, 0, 4);
    const std::string message = encrypted("eng");
    put_packed(ram_->password_encrypted, message);
    checkEPasswordTask(kSlot, 0, ram_.get(), connectionUserSerial(kSlot, 0));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_OK);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 4);
    EXPECT_TRUE(wiped(ram_->password_encrypted));
    EXPECT_EQ(nonce, 501u);
    // The same message again: the nonce moved on, so it no longer opens.
    connectionSetUser(kSlot, 0, 4);
    put_packed(ram_->password_encrypted, message);
    checkEPasswordTask(kSlot, 0, ram_.get(), connectionUserSerial(kSlot, 0));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
    // Garbage, an empty field, a wrong password: failed; the nonce still moves.
    for (const std::string& text : {std::string("not base64!"), std::string(), encrypted("wrong")}) {
        put_packed(ram_->password_encrypted, text);
        checkEPasswordTask(kSlot, 0, ram_.get(), connectionUserSerial(kSlot, 0));
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED) << text;
    }
    EXPECT_EQ(nonce, 505u);
    // Signing in encrypted form.
    connectionSetUser(kSlot, 1, 5);
    put_packed(ram_->signing_password_encrypted, encrypted("sign-pw"));
    checkEPasswordTask(kSlot, 1, ram_.get(), connectionUserSerial(kSlot, 1));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 1), LOGIN_OK);
}

// The field is the instrument's one for every connection: an entry is taken when its check is
// asked for, so the next connection's entry, written before the first check task runs (here
// while the writers' semaphore is held), replaces nothing that check still needs.
TEST_F(PasswordCheck, EntriesOfTwoConnectionsMadeBeforeEitherCheckRunsAreEachChecked) {
    constexpr u8 kOther = 9;
    ASSERT_TRUE(connectionSlotOccupy(kOther));
    g_ParameterDBSem = nullptr;  // this board's own
    ASSERT_TRUE(create_ParameterDBSem());
    get_ParameterDBSem();
    connectionSetUser(kSlot, 0, 4);
    put(ram_->password, "eng");
    ASSERT_TRUE(checkPassword(kSlot, 0, ram_.get()));
    connectionSetUser(kOther, 0, 6);
    put(ram_->password, "plain-pw");
    ASSERT_TRUE(checkPassword(kOther, 0, ram_.get()));
    release_ParameterDBSem();
    ASSERT_TRUE(board_->runInTask([] {
        while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
    }));
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 4);
    EXPECT_EQ(connectionGetLoggedInUser(kOther, 0), 6);
    EXPECT_TRUE(wiped(ram_->password));
    g_ParameterDBSem = nullptr;  // gone with the board
}

TEST_F(PasswordCheck, AFieldIsWipedWhenItsTaskCannotStart) {
    connectionSetUser(kSlot, 0, 4);
    connectionSetSecurityStatus(kSlot, 0, 2);
    put(ram_->password, "eng");
    kernel::injectSpawnFailure(ENOMEM);
    EXPECT_FALSE(checkPassword(kSlot, 0, ram_.get()));
    EXPECT_TRUE(wiped(ram_->password));
    put_packed(ram_->signing_password_encrypted, encrypted("sign-pw"));
    kernel::injectSpawnFailure(ENOMEM);
    EXPECT_FALSE(checkEPassword(kSlot, 1, ram_.get()));
    EXPECT_TRUE(wiped(ram_->signing_password_encrypted));
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
}

TEST_F(PasswordCheck, TheCheckRunsInATaskOfItsOwn) {
    connectionSetUser(kSlot, 0, 4);
    put(ram_->password, "eng");
    ASSERT_TRUE(checkPassword(kSlot, 0, ram_.get()));
    ASSERT_TRUE(board_->runInTask([] {
        while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
    }));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_OK);
    connectionSetUser(kSlot, 0, 4);
    put_packed(ram_->password_encrypted, encrypted("eng"));
    ASSERT_TRUE(checkEPassword(kSlot, 0, ram_.get()));
    ASSERT_TRUE(board_->runInTask([] {
        while (taskNameToId("CHKEPASS") != ERROR) taskDelay(1);
    }));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_OK);
}

// What happens on the connection while its check runs: the check's own task does it from inside
// the password check, so it lands between reading the user and storing the result.
void (*g_during_check)() = nullptr;

void named_by_the_connection(u16 user) {
    ASSERT_EQ(takeLoginSemaphore(kSlot, WAIT_FOREVER), 0);
    connectionSetUser(kSlot, 0, user);
    connectionSetSecurityStatus(kSlot, 0, 2);
    giveLoginSemaphore(kSlot);
}

// A check answers the entry that asked for it: when that connection has gone (its slot reaped and
// taken by the next master) or has made a new id entry meanwhile (another user, or the same one
// again for a new attempt), the result is dropped and nobody is logged in by it. An earlier
// attempt's wrong password must not answer the next attempt's right one.
TEST_F(PasswordCheck, AResultOnlyAppliesToTheEntryThatAskedForIt) {
    struct Case {
        const char* what;
        void (*during)();
        u16 user_after;
    };
    const Case cases[] = {
        {"the slot reaped and taken by a new connection naming the same user",
         [] {
             connectionSlotRelease(kSlot);
             ASSERT_TRUE(connectionSlotOccupy(kSlot));
             named_by_the_connection(4);
         },
         4},
        {"the slot reaped and taken by a new connection",
         [] {
             connectionSlotRelease(kSlot);
             ASSERT_TRUE(connectionSlotOccupy(kSlot));
         },
         0},
        {"the connection names another user", [] { named_by_the_connection(6); }, 6},
        {"the connection names the same user again", [] { named_by_the_connection(4); }, 4},
    };
    environment_.in_diagnostics_mode = [](void*) {
        if (void (*during)() = std::exchange(g_during_check, nullptr)) during();
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!connectionSlotOccupied(kSlot)) ASSERT_TRUE(connectionSlotOccupy(kSlot));
        connectionSetUser(kSlot, 0, 4);
        connectionSetSecurityStatus(kSlot, 0, 2);
        put(ram_->password, "eng");
        g_during_check = c.during;
        ASSERT_TRUE(checkPassword(kSlot, 0, ram_.get()));
        ASSERT_TRUE(board_->runInTask([] {
            while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
        }));
        EXPECT_EQ(g_during_check, nullptr);
        EXPECT_EQ(connectionGetUser(kSlot, 0), c.user_after);
        EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 0);
        EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), c.user_after != 0 ? 2 : 0);
        EXPECT_TRUE(wiped(ram_->password));
    }
    // Undisturbed, the same check logs the user in.
    connectionSetUser(kSlot, 0, 4);
    put(ram_->password, "eng");
    ASSERT_TRUE(checkPassword(kSlot, 0, ram_.get()));
    ASSERT_TRUE(board_->runInTask([] {
        while (taskNameToId("CHKPASS") != ERROR) taskDelay(1);
    }));
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 4);
}

// A failed check slows the next check from the same address, in the check's own task: the
// connection, other addresses and the instrument's own loopback bridges go on at once.
TEST_F(PasswordCheck, FailuresSlowTheNextCheckOfTheirAddressOnly) {
    constexpr u8 kOther = 9;
    constexpr u8 kLoopback = 1;
    connectionSlotRelease(kSlot);
    ASSERT_TRUE(connectionSlotOccupy(kSlot, "192.0.2.7"));
    ASSERT_TRUE(connectionSlotOccupy(kOther, "192.0.2.8"));
    ASSERT_TRUE(connectionSlotOccupy(kLoopback, "127.0.0.1", true));
    const int second = sysClkRateGet();

    startCheck(kSlot, 6, "guess-1");
    advance(1);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    startCheck(kSlot, 6, "guess-2");
    advance(1);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);  // waiting its turn
    EXPECT_TRUE(wiped(ram_->password));                   // but the entry is not kept meanwhile
    startCheck(kOther, 4, "eng");
    advance(1);
    EXPECT_EQ(connectionGetSecurityStatus(kOther, 0), LOGIN_OK);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);
    advance(second);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    for (const char* guess : {"a", "b", "c"}) {
        startCheck(kLoopback, 5, guess);
        advance(1);
        EXPECT_EQ(connectionGetSecurityStatus(kLoopback, 0), LOGIN_FAILED) << guess;
    }
    // Two failures: the right password is checked 2 s after the second.
    startCheck(kSlot, 6, "plain-pw");
    advance(second);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);
    advance(second);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_OK);
    EXPECT_EQ(connectionGetLoggedInUser(kSlot, 0), 6);
}

// A program on the host that connects from 127.0.0.1 is no bridge of the instrument's: it is slowed
// as any peer, while a bridge's checks from the same address go on at once and are not slowed by
// the program's failures.
TEST_F(PasswordCheck, AProgramOnTheBridgesAddressIsSlowedLikeAnyPeer) {
    constexpr u8 kBridge = 1;
    connectionSlotRelease(kSlot);
    ASSERT_TRUE(connectionSlotOccupy(kSlot, "127.0.0.1"));
    ASSERT_TRUE(connectionSlotOccupy(kBridge, "127.0.0.1", true));
    EXPECT_FALSE(connectionIsOwnBridge(kSlot));
    EXPECT_TRUE(connectionIsOwnBridge(kBridge));
    checkPlain(kSlot, "guess-1");
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    checkPlain(kSlot, "guess-2");
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);  // waiting its turn
    checkPlain(kBridge, "guess-3");
    EXPECT_EQ(connectionGetSecurityStatus(kBridge, 0), LOGIN_FAILED);
    checkPlain(kBridge, "plain-pw");
    EXPECT_EQ(connectionGetSecurityStatus(kBridge, 0), LOGIN_OK);
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);
    ASSERT_TRUE(board_->runInTask([] { taskDelay(sysClkRateGet()); }));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
}

// Masters on the rest of the loopback net are slowed as any other, each by its own address.
TEST_F(PasswordCheck, OtherLoopbackAddressesAreSlowedEachByItsOwn) {
    constexpr u8 kOther = 9;
    connectionSlotRelease(kSlot);
    ASSERT_TRUE(connectionSlotOccupy(kSlot, "127.0.0.5"));
    ASSERT_TRUE(connectionSlotOccupy(kOther, "127.0.0.6"));
    checkPlain(kSlot, "guess-1");
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
    checkPlain(kSlot, "guess-2");
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), 2);  // waiting its turn
    checkPlain(kOther, "guess-3");
    EXPECT_EQ(connectionGetSecurityStatus(kOther, 0), LOGIN_FAILED);
    ASSERT_TRUE(board_->runInTask([] { taskDelay(sysClkRateGet()); }));
    EXPECT_EQ(connectionGetSecurityStatus(kSlot, 0), LOGIN_FAILED);
}

}  // namespace
