#pragma once
// The far end of a serial device on the manual clock: the test sends bytes at the instant it has
// moved the clock to, and every write of the instrument is recorded with its instant.
//
//   testsupport::SerialLineDouble line;            // installs "/tyCo/0"
//   kernel::clockAdvance(3500000);
//   line.send({0x01, 0x03, 0x00, 0x79, 0x00, 0x02, 0x15, 0xD2});
//   kernel::clockAdvance(5000000);
//   line.sent();                                   // what the instrument answered, and when
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ios/serial_dev.h"

namespace testsupport {

struct SerialWrite {
    std::uint64_t ns;  // kernel clock at the write
    std::vector<std::uint8_t> bytes;
};

class SerialLineDouble {
public:
    explicit SerialLineDouble(const std::string& device = "/tyCo/0");
    bool ok() const { return ok_; }
    // Received by the device now; delivered (receive hook, input buffer) before this returns.
    void send(const std::vector<std::uint8_t>& bytes);
    void sendText(const std::string& text) { send(std::vector<std::uint8_t>(text.begin(), text.end())); }
    // The far end's input ends for good (a closed pipe); delivered before this returns.
    void end();
    std::vector<SerialWrite> sent() const;
    // Everything written, in one piece, and as text.
    std::vector<std::uint8_t> sentBytes() const;
    std::string sentText() const;
    void clearSent();
    ios::SerialSettings settings() const;

    class Line;

private:
    std::shared_ptr<Line> line_;
    bool ok_ = false;
};

}  // namespace testsupport
