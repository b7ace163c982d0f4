/*
 * Each test gets a new board over its own temporary folder, and the code under test reaches its
 * clock, language, revision and audit calls through a table of callbacks. SetUp resets the values
 * behind those callbacks, installs the table and then fills the user table, while TearDown takes
 * the callbacks away before the board goes. Tests steer the callbacks by changing the shared
 * values and read back what was stored or audited.
 */
#pragma once
// A fresh simulated board (security area, /system) and a user table at its defaults, with the
// security revision and the audit records kept by the fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "usertable/security_environment.h"
#include "usertable/user_table.h"

struct AuditRecord {
    std::string user, label, now, old;
    bool password;
};

class SecurityTest : public ::testing::Test {
public:
    // Static because the callbacks capture nothing and ignore their void* argument; the values
    // therefore outlive a test, and SetUp must reset each one.
    static inline i32 revision = 0;
    static inline u8 language = 0;
    static inline f64 now_ms = 0;
    static inline bool diagnostics = false;
    static inline int clone_clears = 0;
    static inline std::vector<AuditRecord> audits;

    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        revision = 7;
        language = 0;
        now_ms = 1.7e12;
        diagnostics = false;
        clone_clears = 0;
        audits.clear();
        environment_ = SecurityEnvironment{
            .now_utc_ms = [](void*) { return now_ms; },
            .in_diagnostics_mode = [](void*) { return diagnostics; },
            .language = [](void*) { return language; },
            .get_security_revision = [](void*) { return revision; },
            .store_security_revision = [](void*, i32 r) { revision = r; },
            .clear_clone_mode = [](void*) { ++clone_clears; },
            .security_audit = [](void*, const char* user, const char* label, const char* now, const char* old,
                                 u8 password, u8) -> u8 {
                // Compares the contents, not the pointers: "1" to "1" returns 0 and leaves no
                // record, "0" to "1" adds one and returns 1.
                if (std::string(now) == old) return 0;
                audits.push_back({user, label, now, old, password != 0});
                return 1;
            },
        };
        usersecurity::set_environment(&environment_);
        UserSecurityTable& t = security_table();
        t.lockdown = 1;
        setDefaultSecurity(&t);
    }
    void TearDown() override {
        usersecurity::set_environment(nullptr);
        board_.reset();
    }
    std::string systemPath(const char* name) const { return (dir_.path() / "system" / name).string(); }

    // Declared before the board so that it is destroyed after it.
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    // Installed by pointer: a test may change an entry before it makes the calls that use it.
    SecurityEnvironment environment_;
};
