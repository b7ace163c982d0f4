/*
 * Emulates a USB printer behind the ios character-driver interface. Written bytes go to a host
 * file or FIFO, and each write that succeeds also picks the canned reply that later reads drain.
 * Every open gets its own host descriptor, while the pending reply, the write limit and the
 * configuration are shared by all handles. One mutex guards this state, because the setters may
 * change it while a handle is in use.
 */
#include "hw/sim_printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ios/ios.h"
#include "ios/usb_printer.h"

namespace hw {

SimPrinter::SimPrinter(PrinterConfig config, std::string outputPath)
    : config_(std::move(config)), outputPath_(std::move(outputPath)) {}

SimPrinter::~SimPrinter() {
    for (const auto& [handle, fd] : outputs_) ::close(fd);
}

int SimPrinter::open(const std::string& path, int flags, int mode) {
    // The base class can refuse the open, but the handle it returns is dropped: callers get a
    // number from nextHandle_. Those numbers are not reused, so a closed handle gets EBADF instead
    // of reaching a later open's descriptor.
    if (CharacterDriver::open(path, flags, mode) < 0) return -1;
    // Non-blocking: a FIFO with no reader refuses the open (ENXIO), and a full one takes part of a
    // write instead of holding the printer task.
    const int fd = ::open(outputPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno);
    std::lock_guard<std::mutex> guard(lock_);
    const int handle = nextHandle_++;
    outputs_[handle] = fd;
    return handle;
}

int SimPrinter::close(int handle) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = outputs_.find(handle);
    if (it == outputs_.end()) return fail(EBADF);
    ::close(it->second);
    outputs_.erase(it);
    return 0;
}

long SimPrinter::read(int handle, char* buffer, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (outputs_.count(handle) == 0) return fail(EBADF);
    // A read never waits: with a 5-byte reply pending, reads of 3 return 3, 2 and then 0 bytes.
    const std::size_t n = std::min(length, readable_.size());
    std::copy_n(readable_.begin(), n, buffer);
    readable_.erase(readable_.begin(), readable_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<long>(n);
}

long SimPrinter::write(int handle, const char* buffer, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = outputs_.find(handle);
    if (it == outputs_.end()) return fail(EBADF);
    // The limit holds for one write and 0 means none. With a limit of 4, a 10-byte write is cut to
    // 4 bytes and the next goes through whole.
    if (writeLimit_ != 0) {
        length = std::min(length, writeLimit_);
        writeLimit_ = 0;
    }
    const long written = ::write(it->second, buffer, length);
    // A full FIFO reports 0 bytes taken, not an error, and leaves the pending reply as it was.
    if (written < 0) return errno == EAGAIN ? 0 : fail(errno);
    readable_.clear();
    // Matching uses only the bytes this call accepted, and they must equal the whole request. A
    // request split over two writes therefore finds no reply, and the first match in the list
    // wins.
    const std::vector<std::uint8_t> request(buffer, buffer + written);
    for (const PrinterReply& r : config_.replies) {
        if (r.request == request) {
            readable_ = r.reply;
            break;
        }
    }
    return written;
}

int SimPrinter::ioctl(int handle, int function, std::intptr_t arg) {
    std::lock_guard<std::mutex> guard(lock_);
    if (outputs_.count(handle) == 0) return fail(EBADF);
    if (arg == 0) return fail(EINVAL);
    switch (function) {
        case ios::kUsbPrnGet1284Length: *reinterpret_cast<int*>(arg) = static_cast<int>(deviceId().size()); return 0;
        case ios::kUsbPrnGet1284Id: {
            // The call carries no buffer size, so the caller needs room for the length
            // kUsbPrnGet1284Length reports.
            const std::vector<std::uint8_t> id = deviceId();
            std::memcpy(reinterpret_cast<std::uint8_t*>(arg), id.data(), id.size());
            return 0;
        }
        case ios::kUsbPrnGetPortStatus:
            *reinterpret_cast<std::uint8_t*>(arg) = config_.paperEmpty ? ios::kUsbPrnPaperEmpty : 0;
            return 0;
        default: return fail(ENOTSUP);
    }
}

void SimPrinter::setPaperEmpty(bool empty) {
    std::lock_guard<std::mutex> guard(lock_);
    config_.paperEmpty = empty;
}

void SimPrinter::setReplies(std::vector<PrinterReply> replies) {
    std::lock_guard<std::mutex> guard(lock_);
    config_.replies = std::move(replies);
}

void SimPrinter::limitNextWrite(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    writeLimit_ = bytes;
}

// The device ID as the printer class request gives it: a big-endian length that counts itself.
std::vector<std::uint8_t> SimPrinter::deviceId() const {
    // A 300-character ID gives 302, sent as 0x01 0x2E. This takes no lock itself, as ioctl already
    // holds the non-recursive mutex.
    const std::size_t length = config_.deviceId.size() + 2;
    std::vector<std::uint8_t> id(length);
    id[0] = static_cast<std::uint8_t>(length >> 8);
    id[1] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(config_.deviceId.begin(), config_.deviceId.end(), id.begin() + 2);
    return id;
}

std::shared_ptr<SimPrinter> installSimPrinter(const BoardConfig& config, const std::string& stateDir) {
    // Null means either that no printer is configured or that the device could not be registered.
    if (!config.printer) return nullptr;
    auto printer = std::make_shared<SimPrinter>(*config.printer, stateDir + "/" + config.printer->output);
    if (ios::iosDevAdd(ios::kUsbPrinterDevice, printer) != 0) return nullptr;
    return printer;
}

}  // namespace hw
