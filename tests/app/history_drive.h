#pragma once
// The history drive of a stopped instrument's state directory, in this process: the same driver on
// a test board, for tests that put files there or read them back.
#include <filesystem>
#include <functional>

namespace apptest {

// Runs body in a task of a test board on the state directory, with the drive installed as
// "/history". log, when given, receives the driver's messages.
void onHistoryDrive(const std::filesystem::path& state, const std::function<void()>& body,
                    void (*log)(const char* text) = nullptr);

}  // namespace apptest
