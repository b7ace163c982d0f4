#include "password_check/password_check.h"

#include <cstring>
#include <memory>
#include <string>

#include "access/connection.h"
#include "access/login_throttle.h"
#include "base/be.h"
#include "encryption/authenticated_encryption.h"
#include "encryption/device_idm_encryption.h"
#include "kernel/task_table.h"
#include "login/check_login.h"
#include "param/rules.h"
#include "usertable/user_table.h"

namespace {

// What the id entry leaves in the status of its kind until the password is checked.
constexpr u8 kStatusPasswordAwaited = 2;

PasswordCheckHooks g_hooks;

// The entry is taken from its field when the check is asked for, in the asking task: the field is
// the instrument's one for every connection, and the next connection's entry would otherwise
// replace it before the check task has read it.
struct CheckRequest {
    u8 connection;
    u8 kind;
    u32 entry;             // connectionUserSerial of the id entry that asked
    std::string password;  // the entered text, taken from its field
    void (*check)(u8 connection, u8 kind, u32 entry, std::string& password);
};

char16be* clear_field(qv_instrument_ram_t* ram, u8 kind) {
    return kind == 1 ? ram->signing_password : (kind == 2 ? ram->authorising_password : ram->password);
}

char16be* encrypted_field(qv_instrument_ram_t* ram, u8 kind) {
    return kind == 1 ? ram->signing_password_encrypted
                     : (kind == 2 ? ram->authorising_password_encrypted : ram->password_encrypted);
}

// Takes the field's text and wipes the field, under the parameter-database semaphore (the entry's
// writer holds it while writing; it is taken before the login semaphore, in the writers' order).
std::string take_field(char16be* field, std::size_t units, bool packed) {
    std::string text;
    get_ParameterDBSem();
    for (std::size_t i = 0; i < units && field[i].get() != 0; ++i) {
        const u16 unit = field[i].get();
        if (packed) {
            // Two Base64 characters per unit, high byte first.
            u8 pair[2];
            store_be(pair, unit);
            for (const u8 b : pair) {
                const char c = static_cast<char>(b);
                if (c == '\0') break;
                text += c;
            }
        } else {
            text += unit <= 0xFF ? static_cast<char>(unit) : '?';
        }
    }
    for (std::size_t i = 0; i < units; ++i) field[i] = 0;
    release_ParameterDBSem();
    return text;
}

std::string take_clear(qv_instrument_ram_t* ram, u8 kind) {
    return take_field(clear_field(ram, kind), sizeof ram->password / sizeof(char16be), false);
}

std::string take_encrypted(qv_instrument_ram_t* ram, u8 kind) {
    return take_field(encrypted_field(ram, kind), sizeof ram->password_encrypted / sizeof(char16be), true);
}

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

u8 kind_permission(u8 kind) { return kind == 1 ? ENUM_Signing : ENUM_Authorising; }

// Nobody named, with a status other than "password awaited" or a failure: the instrument logged
// the entry out (a security reload, a time-out, a disabled signer), and the status tells why.
bool logged_out_by_instrument(u8 connection, u8 kind) {
    const u8 status = connectionGetSecurityStatus(connection, kind);
    return connectionGetUser(connection, kind) == 0 && status != LOGIN_FAILED && status != kStatusPasswordAwaited;
}

// The user the asking entry named for the kind and the address its connection came from, read
// under its login semaphore; false when the slot no longer holds that entry, or when the entry
// names nobody because the instrument logged it out (a check would answer "wrong password" over
// the reason). The address is left empty for the instrument's own bridges (the web sessions, the
// serial line): they slow their users' failures by the users' own addresses, and slowing the
// bridge would slow every web user at once. Every other peer, any program on the loopback address
// too, is slowed by its address; a connection without an address is no peer on the network.
bool named_user(u8 connection, u8 kind, u32 entry, u16* user, char* peer, std::size_t peer_size) {
    if (entry == 0 || takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return false;
    const bool asking = connectionUserSerial(connection, kind) == entry && !logged_out_by_instrument(connection, kind);
    *user = connectionGetUser(connection, kind);
    connectionGetPeerAddress(connection, peer, peer_size);
    if (connectionIsOwnBridge(connection)) peer[0] = '\0';
    giveLoginSemaphore(connection);
    return asking;
}

// The result reaches the connection only while its entry of the kind is still the one checked:
// the check runs without the login semaphore, so meanwhile the connection may have gone (and its
// slot serve the next master) or made a new entry, whose own check alone answers it.
void store_result(u8 connection, u8 kind, u32 entry, u8 result) {
    if (takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return;
    if (connectionUserSerial(connection, kind) == entry) {
        if (result == LOGIN_OK) connectionSetUserLoggedIn(connection, kind);
        connectionSetSecurityStatus(connection, kind, result);
        // A disabled or locked-out account that tries to sign is logged out altogether.
        if (kind == 1 && result == LOGIN_DISABLED) {
            connectionSetUser(connection, 0, 0);
            connectionSetSecurityStatus(connection, 0, LOGIN_DISABLED);
        }
    }
    giveLoginSemaphore(connection);
}

// The common part once the password is known. A name that no user has fails at once, as a wrong
// password does, so neither the status nor its timing tells whether the name exists; a password
// that could not be decoded (usable false) fails without a check, never logging in as empty. A
// peer on the network waits its turn first, in this task only: the connection's own task and
// every other connection go on meanwhile.
void check_and_store(u8 connection, u8 kind, u32 entry, const std::string& password, bool usable) {
    u16 user = 0;
    char peer[48];
    if (!named_user(connection, kind, entry, &user, peer, sizeof peer)) return;
    const bool slowed = peer[0] != '\0';
    u8 result = LOGIN_FAILED;
    if (slowed) {
        const login_throttle::Turn turn = login_throttle::admit(peer);
        if (!turn.admitted) {
            store_result(connection, kind, entry, result);
            return;
        }
        if (turn.wait_ticks > 0) taskDelay(static_cast<int>(turn.wait_ticks));
    }
    if (user != 0 && usable && (kind == 0 || userGetPermission(user, kind_permission(kind)) != 0)) {
        result = checkLogin(user, password.c_str(), 0);
    }
    if (slowed) login_throttle::finish(peer, result == LOGIN_OK);
    store_result(connection, kind, entry, result);
}

std::string decrypt_password(const std::string& base64) {
    if (base64.size() > 200) return {};
    u8 message[255];
    const std::size_t length = Base64ToBinary(base64.c_str(), message, sizeof message);
    if (length == 0) return {};
    if (!g_DeviceIDMSymmetricEncryption_HasBeenInitialised) {
        DeviceIDMSymmetricEncryption_Initialise();
        g_DeviceIDMSymmetricEncryption_HasBeenInitialised = true;
    }
    char clear[256];
    std::string password;
    if (DeviceIDMSymmetricEncryption_Decrypt_For_Writing_To_Device(message, length, clear, sizeof clear) != nullptr)
        password = clear;
    std::memset(clear, 0, sizeof clear);
    return password;
}

void check_clear(u8 connection, u8 kind, u32 entry, std::string& password) {
    check_and_store(connection, kind, entry, password, true);
    wipe(password);
}

void check_encrypted(u8 connection, u8 kind, u32 entry, std::string& base64) {
    // The key comes from parameter values (device data, nonce): they are read under the
    // parameter-database semaphore, which is taken before the login semaphore, never inside it.
    get_ParameterDBSem();
    std::string password = decrypt_password(base64);
    release_ParameterDBSem();
    wipe(base64);
    check_and_store(connection, kind, entry, password, !password.empty());
    wipe(password);
    if (g_hooks.increment_encryption_nonce != nullptr) g_hooks.increment_encryption_nonce();
}

// Takes the entry and starts the check task; without a task the entry is wiped unchecked.
bool spawn(const TaskSpec& spec, void (*check)(u8, u8, u32, std::string&), u8 connection, u8 kind,
           qv_instrument_ram_t* ram, std::string (*take)(qv_instrument_ram_t*, u8)) {
    if (ram == nullptr || kind > 2) return true;
    auto* request = new CheckRequest{connection, kind, connectionUserSerial(connection, kind), take(ram, kind), check};
    const auto body = [](std::intptr_t arg) {
        const std::unique_ptr<CheckRequest> r(reinterpret_cast<CheckRequest*>(arg));
        // The check begins once the write that asked for it has ended (its writer holds the
        // parameter database until then), so the write's reply always finds the check awaited.
        get_ParameterDBSem();
        release_ParameterDBSem();
        r->check(r->connection, r->kind, r->entry, r->password);
    };
    if (taskSpawn(spec, body, reinterpret_cast<std::intptr_t>(request)) != ERROR) return true;
    wipe(request->password);
    delete request;
    return false;
}

}  // namespace

void password_check_set_hooks(const PasswordCheckHooks& hooks) { g_hooks = hooks; }
const PasswordCheckHooks& password_check_hooks() { return g_hooks; }

void checkPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 entry) {
    if (ram == nullptr || kind > 2) return;
    std::string password = take_clear(ram, kind);
    check_clear(connection, kind, entry, password);
}

void checkEPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 entry) {
    if (ram == nullptr || kind > 2) return;
    std::string base64 = take_encrypted(ram, kind);
    check_encrypted(connection, kind, entry, base64);
}

bool checkPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram) {
    return spawn(task_table::kCheckPassword, check_clear, connection, kind, ram, take_clear);
}

bool checkEPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram) {
    return spawn(task_table::kCheckEPassword, check_encrypted, connection, kind, ram, take_encrypted);
}
