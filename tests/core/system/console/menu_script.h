#pragma once
// A menu run on the test board's manual clock with its serial line (the console unless told
// otherwise) as a double: answers are typed one line at a time, each once the menu waits for it,
// and the line's text is kept.
#include <functional>
#include <string>
#include <vector>

#include "ios/serial_dev.h"
#include "testsupport/serial_line.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace menutest {

class MenuScript {
public:
    explicit MenuScript(const char* device = ios::kConsoleDevice, const testboard::Options& options = {});
    bool ok() const { return board_->ok() && line_->ok(); }
    testboard::TestBoard& board() { return *board_; }
    const testsupport::TempDir& dir() const { return dir_; }
    // Types keys before the menu starts (they wait in the line).
    void typeAhead(const std::string& keys) { line_->sendText(keys); }
    // Runs menu as a task; each line is typed after the clock has moved by stepSeconds; then the
    // input ends. False when the menu did not return within endSeconds more.
    bool run(const std::function<void()>& menu, const std::vector<std::string>& lines, int stepSeconds = 3,
             int endSeconds = 60);
    std::string console() const { return line_->sentText(); }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    std::unique_ptr<testsupport::SerialLineDouble> line_;
};

}  // namespace menutest
