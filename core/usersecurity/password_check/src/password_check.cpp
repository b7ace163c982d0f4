#include "password_check/password_check.h"

#include <cstring>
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

PasswordCheckHooks g_hooks;

struct CheckRequest {
    u8 connection;
    u8 kind;
    qv_instrument_ram_t* ram;
    u32 generation;  // of the connection that asked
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

// The user the asking connection named for the kind and the address it came from, read under its
// login semaphore; false when the slot no longer holds that connection.
bool named_user(u8 connection, u8 kind, u32 generation, u16* user, char* peer, std::size_t peer_size) {
    if (generation == 0 || takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return false;
    const bool asking = connectionGeneration(connection) == generation;
    *user = connectionGetUser(connection, kind);
    connectionGetPeerAddress(connection, peer, peer_size);
    giveLoginSemaphore(connection);
    return asking;
}

// The instrument's own bridges (the web sessions, the serial line) connect from 127.0.0.1 and slow
// their users' failures by the users' own addresses: slowing that address would slow every web
// user at once. Every other peer, on the rest of the loopback net too, is slowed by its address; a
// connection without an address is no peer on the network.
constexpr const char* kBridgeAddress = "127.0.0.1";
bool slowed_peer(const char* peer) { return peer[0] != '\0' && std::strcmp(peer, kBridgeAddress) != 0; }

// The result reaches the connection only while the slot still holds it and its user of the kind
// is still the one checked: the check runs without the login semaphore, so meanwhile the
// connection may have gone (and its slot serve the next master) or named somebody else.
void store_result(u8 connection, u8 kind, u32 generation, u16 user, u8 result) {
    if (takeLoginSemaphore(connection, WAIT_FOREVER) != 0) return;
    if (connectionGeneration(connection) == generation && connectionGetUser(connection, kind) == user) {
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
void check_and_store(u8 connection, u8 kind, u32 generation, const std::string& password, bool usable) {
    u16 user = 0;
    char peer[48];
    if (!named_user(connection, kind, generation, &user, peer, sizeof peer)) return;
    const bool slowed = slowed_peer(peer);
    u8 result = LOGIN_FAILED;
    if (slowed) {
        const login_throttle::Turn turn = login_throttle::admit(peer);
        if (!turn.admitted) {
            store_result(connection, kind, generation, user, result);
            return;
        }
        if (turn.wait_ticks > 0) taskDelay(static_cast<int>(turn.wait_ticks));
    }
    if (user != 0 && usable && (kind == 0 || userGetPermission(user, kind_permission(kind)) != 0)) {
        result = checkLogin(user, password.c_str(), 0);
    }
    if (slowed) login_throttle::finish(peer, result == LOGIN_OK);
    store_result(connection, kind, generation, user, result);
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

// Starts the check task; without a task the entry must not stay behind in its field.
bool spawn(const TaskSpec& spec, void (*body)(std::intptr_t), u8 connection, u8 kind, qv_instrument_ram_t* ram,
           std::string (*take)(qv_instrument_ram_t*, u8)) {
    auto* request = new CheckRequest{connection, kind, ram, connectionGeneration(connection)};
    if (taskSpawn(spec, body, reinterpret_cast<std::intptr_t>(request)) != ERROR) return true;
    delete request;
    if (ram != nullptr && kind <= 2) {
        std::string dropped = take(ram, kind);
        wipe(dropped);
    }
    return false;
}

}  // namespace

void password_check_set_hooks(const PasswordCheckHooks& hooks) { g_hooks = hooks; }

void checkPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 generation) {
    if (ram == nullptr || kind > 2) return;
    std::string password = take_clear(ram, kind);
    check_and_store(connection, kind, generation, password, true);
    wipe(password);
}

void checkEPasswordTask(u8 connection, u8 kind, qv_instrument_ram_t* ram, u32 generation) {
    if (ram == nullptr || kind > 2) return;
    std::string base64 = take_encrypted(ram, kind);
    // The key comes from parameter values (device data, nonce): they are read under the
    // parameter-database semaphore, which is taken before the login semaphore, never inside it.
    get_ParameterDBSem();
    std::string password = decrypt_password(base64);
    release_ParameterDBSem();
    wipe(base64);
    check_and_store(connection, kind, generation, password, !password.empty());
    wipe(password);
    if (g_hooks.increment_encryption_nonce != nullptr) g_hooks.increment_encryption_nonce();
}

bool checkPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram) {
    return spawn(
        task_table::kCheckPassword,
        [](std::intptr_t arg) {
            auto* r = reinterpret_cast<CheckRequest*>(arg);
            checkPasswordTask(r->connection, r->kind, r->ram, r->generation);
            delete r;
        },
        connection, kind, ram, take_clear);
}

bool checkEPassword(u8 connection, u8 kind, qv_instrument_ram_t* ram) {
    return spawn(
        task_table::kCheckEPassword,
        [](std::intptr_t arg) {
            auto* r = reinterpret_cast<CheckRequest*>(arg);
            checkEPasswordTask(r->connection, r->kind, r->ram, r->generation);
            delete r;
        },
        connection, kind, ram, take_encrypted);
}
