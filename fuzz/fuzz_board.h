#pragma once
// One simulated board for a fuzzer's whole run, on a state directory of its own that is removed at
// the end; inputs are files put into that directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "testsupport/test_board.h"

namespace fuzzboard {

struct Board {
    std::filesystem::path dir;
    std::unique_ptr<testboard::TestBoard> board;
    Board() {
        // The console lines the code prints for every input would drown the fuzzer's own report.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        char name[] = "/tmp/qm-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
        board = std::make_unique<testboard::TestBoard>(dir.string());
        if (!board->ok()) std::abort();
    }
    ~Board() {
        board.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
};

}  // namespace fuzzboard
