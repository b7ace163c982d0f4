#pragma once
// One instrument per state directory: the running instrument holds a lock on the directory's lock
// file for its whole life. The lock goes with the process, so a dead instrument's file does not
// block the next start.
#include <string>

class StateLock {
public:
    StateLock() = default;
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Takes the lock of dir (which must exist) without waiting. False with a message naming the
    // directory, and the holder's process id when another instrument has it.
    bool take(const std::string& dir, std::string* error);

private:
    int fd_ = -1;
};
