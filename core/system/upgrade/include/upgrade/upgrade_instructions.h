#pragma once
// The instructions of an upgrade script. Every instruction is checked (preCheck) before any is
// carried out (execute), then verified (postCheck); each reports through the message callback.
// Paths the script writes or removes must lie on /startup or /system.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "upgrade/upgrade.h"
#include "upgrade/upgrade_versions.h"

class CUpgradeInstruction {
public:
    explicit CUpgradeInstruction(UpgradeMessageCallback message) : m_message(message) {}
    virtual ~CUpgradeInstruction() = default;
    CUpgradeInstruction(const CUpgradeInstruction&) = delete;
    CUpgradeInstruction& operator=(const CUpgradeInstruction&) = delete;

    virtual bool preCheck() { return true; }
    virtual bool postCheck() { return true; }
    virtual bool execute() = 0;

    // The text without leading and trailing white space.
    static std::string copyString(const char* text, int length);
    bool parseVersionString(const char* text, std::uint16_t* version) const {
        return upgrading::parseVersionString(text, version);
    }
    bool checkCompatibleVersions(const char* list, std::uint16_t newVersion, std::uint16_t currentVersion,
                                 upgrading::VersionRule rule) const {
        return upgrading::checkCompatibleVersions(list, newVersion, currentVersion, rule, m_message);
    }
    CUpgradeInstruction* getNext() const { return m_next; }
    void setNext(CUpgradeInstruction* next) { m_next = next; }

protected:
    // A message of at most 119 characters built from format.
    void report(const char* format, const char* argument = "") const;

    UpgradeMessageCallback m_message;

private:
    CUpgradeInstruction* m_next = nullptr;
};

class CUpgradeCopyInstruction : public CUpgradeInstruction {
public:
    using CUpgradeInstruction::CUpgradeInstruction;
    bool preCheck() override;
    bool postCheck() override;
    bool execute() override;

    std::string source, destination, md5, newBootrom, compatibleHw;
    bool hasSource = false, hasDestination = false, hasMd5 = false, hasNewBootrom = false, hasCompatibleHw = false;
    bool overwrite = true, bootrom = false, optional = false;
    // 1 when the md5 element named a file that could not be read (the check then fails).
    bool md5Unreadable = false;

private:
    bool executeBootrom();
    bool copyFile();

    static constexpr std::size_t kBufferSize = 1 << 20;
    static std::unique_ptr<char[]> m_buffer;
};

// A directory or file path on /startup or /system.
class CUpgradePathInstruction : public CUpgradeInstruction {
public:
    CUpgradePathInstruction(UpgradeMessageCallback message, const char* failure)
        : CUpgradeInstruction(message), m_failure(failure) {}
    bool preCheck() override;
    std::string path;

protected:
    const char* m_failure;  // the instruction's failure message, with the path
};

class CUpgradeMkdirInstruction : public CUpgradePathInstruction {
public:
    explicit CUpgradeMkdirInstruction(UpgradeMessageCallback message)
        : CUpgradePathInstruction(message, "Upgrade: mkdir %-50s failed") {}
    bool execute() override;
};

class CUpgradeRemoveInstruction : public CUpgradePathInstruction {
public:
    explicit CUpgradeRemoveInstruction(UpgradeMessageCallback message)
        : CUpgradePathInstruction(message, "Upgrade: remove failed for %-50s") {}
    bool execute() override;
};

class CUpgradeFormatInstruction : public CUpgradeInstruction {
public:
    using CUpgradeInstruction::CUpgradeInstruction;
    bool preCheck() override;
    bool execute() override;
    std::string drive;

private:
    int m_driveNumber = -1;
};

class CUpgradeCheckVersionInstruction : public CUpgradeInstruction {
public:
    using CUpgradeInstruction::CUpgradeInstruction;
    bool preCheck() override;
    bool execute() override { return true; }
    std::string newApp, compatibleApps, compatibleBootroms;
    bool hasNewApp = false, hasCompatibleApps = false, hasCompatibleBootroms = false;
};

namespace upgrading {
// True for a path on /startup or /system that never climbs out.
bool scriptPathAllowed(const std::string& path);
// The MAC address the boot ROM rewrite keeps on /system until the new image holds it: true with
// that address while the boot flash reads erased and a kept copy exists.
bool keptMacAddress(std::uint8_t mac[6]);
}  // namespace upgrading
