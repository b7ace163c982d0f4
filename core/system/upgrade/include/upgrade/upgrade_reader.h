#pragma once
// The script reader: builds the instruction list from upgrade.xml and runs it when the script's
// upgrade element closes.
#include <string>

#include "upgrade/upgrade.h"
#include "upgrade/upgrade_instructions.h"

class CUpgradeReader {
public:
    // directory: where relative paths of the script are taken from.
    CUpgradeReader(UpgradeMessageCallback message, std::string directory)
        : m_message(message), m_directory(std::move(directory)) {}
    ~CUpgradeReader();
    CUpgradeReader(const CUpgradeReader&) = delete;
    CUpgradeReader& operator=(const CUpgradeReader&) = delete;

    // 0 when the script was read and parsed to its end, else -1.
    int read(const char* fileName);

    void append(CUpgradeInstruction* instruction);
    CUpgradeInstruction* tail() const { return m_tail; }
    // Check, execute and verify every instruction (the end of the upgrade element).
    void upgradeEndHandler();
    std::string resolve(const std::string& path) const;
    UpgradeMessageCallback message() const { return m_message; }

private:
    UpgradeMessageCallback m_message;
    std::string m_directory;
    CUpgradeInstruction* m_head = nullptr;
    CUpgradeInstruction* m_tail = nullptr;
};
