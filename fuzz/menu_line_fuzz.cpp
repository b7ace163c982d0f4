// The user tools menu's answers on the RS-485 port: the far end hands the bytes over in pieces of
// the size the first byte sets, each delivered through the serial device's line discipline (line
// ends, backspace, the line's room), then its input ends; the answers are read as the menu reads
// them, its choice, its setup menus' choices and their way back. An answer never holds a line end
// or more than it asked for.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "console/menu_io.h"
#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"

namespace {

constexpr const char* kLine = "/fuzzMenuLine";
constexpr int kPieceRoom = 256;

// A far end that only hands over what the fuzzer gives it; what the menu sends is dropped.
class FarEnd : public ios::SerialLine {
public:
    void start(Receive receive) override { receive_ = std::move(receive); }
    void stop() override { receive_ = nullptr; }
    void transmit(const char*, std::size_t) override {}
    void configure(const ios::SerialSettings&) override {}
    void send(const char* bytes, std::size_t length) {
        if (receive_) receive_(bytes, length);
    }

private:
    Receive receive_;
};

void check(const std::optional<std::string>& answer, std::size_t max) {
    if (answer && (answer->size() > max || answer->find('\n') != std::string::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = [] {
        kernel::clockStart(kernel::ClockMode::Manual);
        return true;
    }();
    (void)started;
    if (size < 1 || size > 4096) return 0;
    const std::size_t piece = data[0] % kPieceRoom + 1;
    auto far = std::make_shared<FarEnd>();
    if (ios::serialDevCreate(kLine, far) != 0) std::abort();
    {
        console::MenuIo io(kLine);
        if (!io.ok()) std::abort();
        io.setOptions(ios::kOptTerminal);
        for (std::size_t at = 1; at < size; at += piece) {
            far->send(reinterpret_cast<const char*>(data + at), size - at < piece ? size - at : piece);
            kernel::clockSettle();  // delivered at interrupt level
        }
        far->send(nullptr, 0);  // the input ends
        // The main menu reads a whole line as its choice; the setup menus read ten characters.
        int level = 0;
        for (;;) {
            const std::size_t max = level == 0 ? 100 : 10;
            const std::optional<std::string> answer = io.readLine(max);
            check(answer, max);
            if (!answer) break;
            const int choice = static_cast<int>(std::strtol(answer->c_str(), nullptr, 10));
            if (choice == console::kExit) {
                level = level > 0 ? level - 1 : 0;
            } else if ((level == 0 && choice == 3) || (level == 1 && choice == 1)) {
                ++level;
            }
        }
        if (console::readChoice(io, 10) != console::kExit || console::readYes(io, 10)) std::abort();
    }
    if (ios::iosDevDelete(kLine) != 0) std::abort();
    return 0;
}
