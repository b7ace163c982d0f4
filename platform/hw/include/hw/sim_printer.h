#pragma once
// The simulated USB printer "/usb2Prn/0" that board.toml's [printer] section describes. Every open
// of the device opens its output (a file of the state directory, appended to, or a FIFO a spooler
// reads: each open is one job there, and a FIFO without a reader refuses the open as an unplugged
// printer would); everything written goes to it. A write equal to a request of the replies table
// makes that reply readable; any write discards a reply not yet read, and a read with nothing
// readable gets 0 bytes at once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hw/board_config.h"
#include "ios/character_driver.h"

namespace hw {

class SimPrinter : public ios::CharacterDriver {
public:
    SimPrinter(PrinterConfig config, std::string outputPath);
    ~SimPrinter() override;

    int open(const std::string& path, int flags, int mode) override;
    int close(int handle) override;
    long read(int handle, char* buffer, std::size_t length) override;
    long write(int handle, const char* buffer, std::size_t length) override;
    int ioctl(int handle, int function, std::intptr_t arg) override;

    // Test and operator inputs.
    void setPaperEmpty(bool empty);
    void setReplies(std::vector<PrinterReply> replies);
    // The next write takes at most this many bytes (a printer that accepts part of a transfer).
    void limitNextWrite(std::size_t bytes);
    const std::string& outputPath() const { return outputPath_; }

private:
    std::vector<std::uint8_t> deviceId() const;

    mutable std::mutex lock_;
    PrinterConfig config_;
    std::string outputPath_;
    std::map<int, int> outputs_;  // handle -> host descriptor
    int nextHandle_ = 1;
    std::vector<std::uint8_t> readable_;
    std::size_t writeLimit_ = 0;  // 0: none
};

// Installs "/usb2Prn/0" when the board has a printer; the device, or null when it has none or the
// device cannot be installed.
std::shared_ptr<SimPrinter> installSimPrinter(const BoardConfig& config, const std::string& stateDir);

}  // namespace hw
