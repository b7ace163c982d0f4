/*
 * Tracks whether the stored security file lags behind the table, and brings it level again. A
 * failed write sets a stale flag through note_file_copy; rewrite_stale_file then retries at
 * intervals until a successful write clears it. At start-up level_file_copy compares the texts of
 * the two stored copies and rewrites the file if they differ. The flags are atomics, so they are
 * read and changed without the security mutex.
 */
#include "usertable/security_copies.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "kernel/kernel.h"
#include "usertable/security_store.h"
#include "usertable/security_text.h"

namespace {

constexpr int kRetrySeconds = 10;

std::atomic<bool> g_stale{false};
// Says whether g_triedAt holds a real time; without it the first 10 seconds after tick 0 would
// pass for a recent try.
std::atomic<bool> g_tried{false};
std::atomic<u32> g_triedAt{0};
std::atomic<bool> g_repaired{false};

// The revision a text's header names, if it has one.
std::optional<long> header_revision(const std::string& text) {
    long revision = 0;
    // The starred fields are skipped and not counted, so success is 1: "SECURITY,2,1,57,1" gives
    // 57.
    if (std::sscanf(text.c_str(), "SECURITY,%*d,%*d,%ld", &revision) != 1) return std::nullopt;
    return revision;
}

std::unique_ptr<UserSecurityTable> table_of(const std::string& text) {
    // Defaults go in first, as at start-up, so a value the text leaves out compares as the start
    // would load it. A failed parse may leave the table half loaded, so it is thrown away.
    auto table = std::make_unique<UserSecurityTable>();
    setDefaultSecurity(table.get());
    if (loadSecurityStream(*table, text) != 0) return nullptr;
    return table;
}

// What a security text keeps of a user (not the counters a login keeps in memory).
bool same_user(const UserRecord& a, const UserRecord& b) {
    // Fields are compared one by one, strings only up to their NUL; expiry_hours and failed_logins
    // are left out.
    return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.password, b.password) == 0 &&
           std::strcmp(a.remote_password, b.remote_password) == 0 && std::strcmp(a.domain, b.domain) == 0 &&
           a.password_changed == b.password_changed && a.remote_enabled == b.remote_enabled &&
           std::memcmp(a.permissions, b.permissions, sizeof a.permissions) == 0;
}

bool same_table(const UserSecurityTable& a, const UserSecurityTable& b) {
    if (a.user_count != b.user_count || a.header_value != b.header_value ||
        std::memcmp(a.management, b.management, sizeof a.management) != 0)
        return false;
    // The counts are equal by now, so one bound serves both tables; USER_MAX keeps the index
    // inside the arrays.
    for (u16 u = 0; u < a.user_count && u < USER_MAX; ++u) {
        if (!same_user(a.users[u], b.users[u])) return false;
    }
    return true;
}

// Why the file does not hold what the battery-backed copy holds; empty when it does.
std::string disagreement(const std::string& nvram) {
    const std::optional<std::string> file = usersecurity::read_file_text();
    const auto fileTable = file ? table_of(*file) : nullptr;
    // A missing file and one that does not parse both end here, so the file text below is known to
    // exist.
    if (fileTable == nullptr) return "it cannot be read";
    const auto nvramTable = table_of(nvram);
    const std::optional<long> fileRevision = header_revision(*file);
    const std::optional<long> nvramRevision = header_revision(nvram);
    if (nvramTable == nullptr || !nvramRevision) return "";  // nothing sound to compare with
    // Loading a text leaves its revision out of the table, so the headers are compared separately;
    // equal users under revisions 11 and 12 still disagree.
    if (fileRevision != nvramRevision) {
        return "it holds security revision " + std::to_string(fileRevision.value_or(0)) + ", not " +
               std::to_string(*nvramRevision);
    }
    return same_table(*fileTable, *nvramTable) ? "" : "its users differ";
}

}  // namespace

void usersecurity::note_file_copy(bool written) {
    // The exchange prints only on a change of state: three failed writes in a row give one
    // message, and the next good one gives one more.
    if (!written && !g_stale.exchange(true)) {
        std::printf(
            "Security: %s could not be written: the change is kept in the battery-backed copy, and the file is "
            "written again once the disk takes it\n",
            SECURITY_FILE_PATH);
    } else if (written && g_stale.exchange(false)) {
        std::printf("Security: %s written again\n", SECURITY_FILE_PATH);
    }
}

bool usersecurity::rewrite_stale_file() {
    if (!g_stale.load()) return false;
    const u32 now = tickGet();
    // Unsigned subtraction stays right when the tick counter wraps: a try at 0xFFFFFFF0 seen from
    // 0x10 is 32 ticks old.
    if (g_tried.load() && now - g_triedAt.load() < static_cast<u32>(kRetrySeconds * sysClkRateGet())) return false;
    g_tried.store(true);
    g_triedAt.store(now);
    // Taken only once a write is due, so calls with nothing to do never wait for the mutex.
    SecurityLock lock;
    return saveSecurityToFile(security_table()) == 0;
}

void usersecurity::level_file_copy(const UserSecurityTable& table) {
    const std::optional<std::string> nvram = read_nvram_text();
    if (!nvram) return;
    const std::string why = disagreement(*nvram);
    if (why.empty()) return;
    std::printf("Security: %s does not agree with the battery-backed copy (%s): written again from it\n",
                SECURITY_FILE_PATH, why.c_str());
    g_repaired.store(true);
    saveSecurityToFile(table);
}

bool usersecurity::take_file_copy_repaired() { return g_repaired.exchange(false); }
