#pragma once
// A hook table handed in by pointer, as the callers of another wing keep it: the caller owns the
// table type, the wing above fills a const table (with its context) and start-up hands it in.
#include <atomic>

template <typename Table>
class InstalledTable {
public:
    // nullptr removes the table: every call answers its default again.
    void set(const Table* table) { table_.store(table); }
    const Table* installed() const { return table_.load(); }

    // The installed table when it answers this entry; nullptr when the call answers its default.
    template <typename Entry>
    const Table* answering(Entry Table::*entry) const {
        const Table* table = table_.load();
        return table != nullptr && table->*entry != nullptr ? table : nullptr;
    }

private:
    std::atomic<const Table*> table_{nullptr};
};
