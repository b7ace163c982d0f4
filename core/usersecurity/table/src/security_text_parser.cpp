#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "changed_time_line.h"
#include "encryption/full_encryption.h"
#include "usertable/security_environment.h"
#include "usertable/security_text.h"

namespace {

constexpr std::string_view kExtraPermission = "AP,ENUM_AccountDisabled,1,EAP,";
// The audit trail's labels of a user's fields (the permissions have their display texts).
constexpr const char* kUserIdLabel = "User Id";
constexpr const char* kDomainLabel = "Domain Name Changed";
constexpr const char* kPasswordLabel = "Password Changed";
constexpr const char* kRemotePasswordLabel = "Remote Password Changed";
constexpr const char* kRemoteEnableLabel = "Remote Connection Enable Changed";

bool starts(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The text's lines up to its end or its first NUL; a last line without a line feed counts.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}
    // false at the end, or at a line longer than a line may be (then too_long()).
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (line.size() > SECURITY_LINE_MAX) {
            too_long_ = true;
            pos_ = text_.size();
            return false;
        }
        return true;
    }
    bool too_long() const { return too_long_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool too_long_ = false;
};

struct Header {
    long revision = 0;
    unsigned long header_value = 0;
};

bool parse_header(std::string_view line, Header& h) {
    const std::string s(line);
    int format1 = 0, format2 = 0, flag = 0;
    return std::sscanf(s.c_str(), "SECURITY,%d,%d,%ld,%d,%lu", &format1, &format2, &h.revision, &flag,
                       &h.header_value) == 5;
}

bool section_number(std::string_view line, int& n) {
    const std::string s(line);
    return std::sscanf(s.c_str(), "[1,%d", &n) == 1;
}

// The permission rules a text cannot override.
u8 forced(u16 user, u8 permission, u8 value) {
    if (user == 0 && (permission == ENUM_AccountDisabled || permission == ENUM_WebServer)) return 0;
    if ((user == 1 || user == 2) && permission == ENUM_WebServer) return 0;
    if (user == 3) {
        switch (permission) {
            case ENUM_EditAllPasswords:
            case ENUM_EditOwnPassword:
            case ENUM_FullConfiguration:
            case ENUM_EditAccessPermissions:
            case ENUM_Signing:
            case ENUM_Authorising: return 1;
            case ENUM_WebServer: return 0;
            default: break;
        }
    }
    return value;
}

bool unscramble(std::string_view rest, u16 user, std::string& clear) {
    CString out;
    if (FullEncryption::decryptFromString(std::string(rest).c_str(), user, &out) != 0) return false;
    clear = out.GetChar() != nullptr ? out.GetChar() : "";
    clear.resize(std::min(clear.size(), USER_TEXT_MAX));
    return true;
}

// Loads the fields of one section into a record; the table (may be none) gets the audit records
// and the lockdown flag. The records are written when the section ends, each naming the user as
// the section leaves it: its password lines come before its name, which a new user has only then.
class SectionLoader {
public:
    SectionLoader(UserSecurityTable* table, bool audit, u16 user)
        : table_(table),
          audit_(audit && table != nullptr),
          user_(user),
          r_(table != nullptr ? table->users[user] : scratch_) {}

    bool seen_name() const { return seen_name_; }
    void saw_name() { seen_name_ = true; }
    bool seen_disabled() const { return seen_disabled_; }
    // Writes the section's audit records; whether any field changed.
    bool flush() { return write(r_.name); }
    // The user is no longer in the table: its record goes back to an unused one, each field that
    // goes recorded under the user's name, so that nothing of it passes to a later user there.
    void remove() {
        const std::string who = r_.name;
        UserRecord unused{};
        unused.permissions[ENUM_AccountDisabled] = 1;
        note(kUserIdLabel, unused.name, r_.name, false);
        note(kDomainLabel, unused.domain, r_.domain, false);
        note(kPasswordLabel, unused.password, r_.password, true);
        note(kRemotePasswordLabel, unused.remote_password, r_.remote_password, true);
        note(kRemoteEnableLabel, "0", std::to_string(r_.remote_enabled), false);
        for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
            note(user_permission_display_text(p), std::to_string(unused.permissions[p]),
                 std::to_string(r_.permissions[p]), false);
        }
        r_ = unused;
        write(who.c_str());
    }

    void name(std::string_view rest) {
        seen_name_ = true;
        const std::string old = r_.name;
        usersecurity::set_field(r_.name, USER_TEXT_MAX, rest.data(), rest.size());
        note(kUserIdLabel, r_.name, old, false);
    }
    void domain(std::string_view rest) {
        const std::string old = r_.domain;
        usersecurity::set_field(r_.domain, USER_DOMAIN_MAX, rest.data(), rest.size());
        note(kDomainLabel, r_.domain, old, false);
    }
    bool password(std::string_view rest, bool remote) {
        std::string clear;
        if (!unscramble(rest, user_, clear)) return false;
        char* field = remote ? r_.remote_password : r_.password;
        const std::string old = field;
        usersecurity::set_field(field, USER_TEXT_MAX, clear.data(), clear.size());
        std::fill(clear.begin(), clear.end(), '\0');
        if (!remote && user_ == 4 && table_ != nullptr)
            table_->lockdown = (field[0] == '\0' && r_.permissions[ENUM_AccountDisabled] == 0) ? 1 : 0;
        note(remote ? kRemotePasswordLabel : kPasswordLabel, field, old, true);
        return true;
    }
    // false for a time whose written line would not fit (it could never be read back).
    bool changed_time(std::string_view rest) {
        double value = 0;
        if (std::sscanf(std::string(rest).c_str(), "%lf", &value) != 1 || std::isnan(value)) value = 0;
        if (!std::isfinite(value)) return false;
        value = std::round(value);
        if (changed_time_line(value).size() > SECURITY_LINE_MAX) return false;
        r_.password_changed = value;
        return true;
    }
    void remote_enable(std::string_view rest) {
        int value = 0;
        if (std::sscanf(std::string(rest).c_str(), "%d", &value) != 1) value = 0;
        const u8 old = r_.remote_enabled;
        r_.remote_enabled = value != 0 ? 1 : 0;
        note(kRemoteEnableLabel, std::to_string(r_.remote_enabled), std::to_string(old), false);
    }
    // rest: the text after "AP," (or after the extra-permission prefix).
    void permission(std::string_view rest, bool extra) {
        for (u8 p = 0; p < USER_PERMISSIONS; ++p) {
            const std::string_view file = user_permission_file_name(p);
            if (!starts(rest, file) || rest.size() <= file.size() || rest[file.size()] != ',') continue;
            const u8 value = forced(user_, p, rest.size() > file.size() + 1 && rest[file.size() + 1] == '1' ? 1 : 0);
            // Held as the rules hold it: the defaults' record of users 0 and 3 is no permission a
            // text changes by loading.
            const u8 old = forced(user_, p, r_.permissions[p]);
            r_.permissions[p] = value;
            note(user_permission_display_text(p), std::to_string(value), std::to_string(old), false);
            if (p == ENUM_AccountDisabled && !extra) seen_disabled_ = true;
        }
    }
    void force_password_change(std::string_view rest) {
        const std::string_view file = user_permission_file_name(ENUM_ForcePasswordChange);
        const bool set = rest.size() > file.size() + 1 && rest[file.size() + 1] == '1';
        std::printf("Found EAP permission %s %d\n", user_permission_file_name(ENUM_ForcePasswordChange), set ? 1 : 0);
        const u8 old = r_.permissions[ENUM_ForcePasswordChange];
        r_.permissions[ENUM_ForcePasswordChange] = set ? 1 : 0;
        note("Force Password Change", set ? "1" : "0", std::to_string(old), false);
    }

private:
    struct Change {
        const char* label;
        std::string now, old;
        bool password;
    };
    bool write(const char* user) {
        for (const Change& c : changes_) {
            if (usersecurity::audit(user, c.label, c.now, c.old, c.password) != 0) changed_ = true;
        }
        changes_.clear();
        return changed_;
    }
    void note(const char* label, const std::string& now, const std::string& old, bool password) {
        if (!audit_ || now == old) return;
        // A password waits for the section's end as the fact that it changed, never in clear.
        changes_.push_back(password ? Change{label, "*", "", true} : Change{label, now, old, false});
    }

    UserSecurityTable* table_;
    bool audit_;
    u16 user_;
    UserRecord scratch_{};
    UserRecord& r_;
    bool seen_name_ = false;
    bool seen_disabled_ = false;
    bool changed_ = false;
    std::vector<Change> changes_;
};

// The section header line in hand: the user it fills, or -1 when out of order or malformed.
int next_section(std::string_view line, int previous) {
    int n = 0;
    if (!section_number(line, n)) return -1;
    if (n >= USER_MAX) return USER_MAX - 1;
    return n == previous + 1 ? n : -1;
}

void load_settings(UserSecurityTable* table, bool audit, std::string_view line) {
    for (u8 s = 0; s < USER_MANAGEMENT_SETTINGS; ++s) {
        const std::string_view file = user_management_file_name(s);
        if (!starts(line, file) || line.size() <= file.size() || line[file.size()] != ',') continue;
        int value = 0;
        char tail = 0;
        const std::string number(line.substr(file.size() + 1));
        const int got = std::sscanf(number.c_str(), "%d%c", &value, &tail);
        if (got < 1 || value < 0 || value > 0xFFFF) return;  // not a setting value: the setting is kept
        if (table == nullptr) return;
        const u16 old = table->management[s];
        table->management[s] = static_cast<u16>(value);
        // A change of Enable Audit Trail is recorded even while it switches the trail off.
        if (audit)
            usersecurity::audit("Management", user_management_display_text(s), std::to_string(value),
                                std::to_string(old), false, s == ENUM_EnableAuditTrail);
        return;
    }
}

// What one kind of parse does with the sections the walk finds.
class SectionHandler {
public:
    virtual ~SectionHandler() = default;
    virtual void begin(u16 user) = 0;
    // One field line of the section; false for a field that breaks the whole text.
    virtual bool field(std::string_view line) = 0;
    // The section's last line was read; false when it lacks a line it must have.
    virtual bool end() = 0;
    // The section just ended was the last one ("[2]" follows).
    virtual void last(u16 user) { (void)user; }
    // A line after "[2]".
    virtual void setting(std::string_view line) { (void)line; }
};

// The shape both parsers share: the header line, any lines up to the first "[1,", the sections
// "[1,n]" in order (each ends at the next line that starts with "["), "[2]" and the lines after it.
// 1 for a text that breaks that shape or a line that is too long.
int walk_sections(std::string_view text, Header& header, SectionHandler& handler) {
    Lines lines(text);
    std::string_view line;
    if (!lines.next(line) || !parse_header(line, header)) return 1;
    bool found = false;
    while (!found && lines.next(line)) found = starts(line, "[1,");
    if (!found) return 1;
    int previous = -1;
    for (;;) {
        const int n = next_section(line, previous);
        if (n < 0) return 1;
        previous = n;
        handler.begin(static_cast<u16>(n));
        bool bracket = false;
        while (lines.next(line)) {
            if (starts(line, "[")) {
                bracket = true;
                break;
            }
            if (!handler.field(line)) return 1;
        }
        if (lines.too_long() || !bracket || !handler.end()) return 1;
        if (starts(line, "[2]")) {
            handler.last(static_cast<u16>(n));
            break;
        }
    }
    while (lines.next(line)) handler.setting(line);
    return lines.too_long() ? 1 : 0;
}

// Every section into the table (or into scratch records when there is none), then the settings.
class TableParse : public SectionHandler {
public:
    TableParse(UserSecurityTable* table, bool audit) : table_(table), audit_(audit) {}

    void begin(u16 user) override {
        if (table_ != nullptr) table_->users[user].failed_logins = 0;
        loader_.emplace(table_, audit_, user);
    }
    bool field(std::string_view line) override {
        SectionLoader& l = *loader_;
        if (starts(line, "UN,")) {
            l.name(line.substr(3));
        } else if (starts(line, "DN,")) {
            l.domain(line.substr(3));
        } else if (starts(line, "EP,") || starts(line, "ER,")) {
            return l.password(line.substr(3), line[1] == 'R');
        } else if (starts(line, "PC,")) {
            return l.changed_time(line.substr(3));
        } else if (starts(line, "RC,")) {
            l.remote_enable(line.substr(3));
        } else if (starts(line, kExtraPermission)) {
            l.permission(line.substr(kExtraPermission.size()), true);
        } else if (starts(line, "AP,") && line.find(",EAP,") == std::string_view::npos) {
            l.permission(line.substr(3), false);
        }
        return true;
    }
    bool end() override {
        loader_->flush();
        return loader_->seen_name() && loader_->seen_disabled();
    }
    void last(u16 user) override {
        if (table_ == nullptr) return;
        const u16 old = table_->user_count;
        table_->user_count = static_cast<u16>(user + 1);
        for (u16 gone = table_->user_count; gone < old && gone < USER_MAX; ++gone)
            SectionLoader(table_, audit_, gone).remove();
        if (audit_) usersecurity::audit("Management", "Users", std::to_string(user + 1), std::to_string(old), false);
    }
    void setting(std::string_view line) override { load_settings(table_, audit_, line); }

private:
    UserSecurityTable* table_;
    bool audit_;
    std::optional<SectionLoader> loader_;
};

// Password changes (password, changed time, Force Password Change): of one user's section, or of
// every section but one user's. The sections left out are only walked.
class PasswordChangeParse : public SectionHandler {
public:
    PasswordChangeParse(UserSecurityTable* table, bool audit, u16 user, bool others)
        : table_(table), audit_(audit), user_(user), others_(others) {}

    void begin(u16 section) override {
        mine_ = (section == user_) != others_;
        const u16 target = others_ ? section : user_;
        if (mine_) table_->users[target].failed_logins = 0;
        loader_.emplace(table_, audit_, target);
    }
    bool field(std::string_view line) override {
        constexpr std::string_view kForce = "AP,ENUM_AccountDisabled,1,EAP,ENUM_ForcePasswordChange,";
        if (!mine_) return true;
        SectionLoader& l = *loader_;
        if (starts(line, "UN,")) {
            l.saw_name();  // only noted: a password change renames nobody
        } else if (starts(line, "EP,")) {
            return l.password(line.substr(3), false);
        } else if (starts(line, "PC,")) {
            return l.changed_time(line.substr(3));
        } else if (starts(line, kForce)) {
            l.force_password_change(line.substr(kExtraPermission.size()));
        }
        return true;
    }
    bool end() override {
        changed_ = loader_->flush() || changed_;
        return !mine_ || others_ || loader_->seen_name();
    }
    bool changed() const { return changed_; }

private:
    UserSecurityTable* table_;
    bool audit_;
    u16 user_;
    bool others_;
    bool mine_ = false;
    bool changed_ = false;
    std::optional<SectionLoader> loader_;
};

}  // namespace

int parseSecurityStream(UserSecurityTable* table, std::string_view text, bool audit) {
    Header header;
    TableParse parse(table, audit);
    if (walk_sections(text, header, parse) != 0) return 1;
    if (table != nullptr) {
        usersecurity::store_security_revision(static_cast<i32>(header.revision));
        table->header_value = static_cast<u32>(header.header_value);
    }
    return 0;
}

int loadSecurityStream(UserSecurityTable& table, std::string_view text) {
    Header header;
    TableParse parse(&table, false);
    if (walk_sections(text, header, parse) != 0) return 1;
    table.header_value = static_cast<u32>(header.header_value);
    return 0;
}

int parseSecurityUserRecord(UserSecurityTable* table, std::string_view text, bool audit, u16 user) {
    if (table == nullptr || user >= USER_MAX) return 1;
    Header header;
    PasswordChangeParse parse(table, audit, user, false);
    if (walk_sections(text, header, parse) != 0) return 1;
    if (parse.changed()) usersecurity::store_security_revision(usersecurity::security_revision() + 1);
    table->header_value = static_cast<u32>(header.header_value);
    return 0;
}

int parseSecurityOtherPasswords(UserSecurityTable& table, std::string_view text, u16 user) {
    Header header;
    PasswordChangeParse parse(&table, false, user, true);
    return walk_sections(text, header, parse);
}
