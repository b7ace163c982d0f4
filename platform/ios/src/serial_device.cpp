// The serial device: receive delivery at interrupt level, the line discipline, the input buffer
// and the transmit queue's drain on the kernel's clock.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "ios/character_driver.h"
#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace ios {
namespace {

// What a UART driver buffers before characters are lost (the far end outruns the reader).
constexpr std::size_t kInputRoom = 1024;
constexpr std::size_t kPendingRoom = 4096;
constexpr std::size_t kLineRoom = 255;  // a line's characters beyond this are dropped until its end
constexpr std::uint64_t kBitsPerCharacter = 10;

class SerialDriver : public CharacterDriver {
public:
    SerialDriver(std::shared_ptr<SerialLine> line, int options)
        : line_(std::move(line)), lineReady_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {
        settings_.options = options;
    }
    ~SerialDriver() override {
        line_->stop();
        semDelete(lineReady_);
    }

    // Starts the far end; deliveries hold the driver only weakly, so it may go while one is queued.
    void start(const std::weak_ptr<SerialDriver>& self) {
        line_->configure(settings_);
        line_->start([self](const char* bytes, std::size_t length) {
            if (const std::shared_ptr<SerialDriver> d = self.lock()) d->received(self, bytes, length);
        });
    }
    void stopLine() { line_->stop(); }

    long read(int, char* buffer, std::size_t length) override;
    long write(int, const char* buffer, std::size_t length) override {
        if (length == 0) return 0;
        std::string out(buffer, length);
        if (translatesOutput()) out = withCrLf(out);
        line_->transmit(out.data(), out.size());
        std::lock_guard<std::mutex> guard(lock_);
        txBusyUntilNs_ = std::max(txBusyUntilNs_, kernel::clockNowNs()) + out.size() * characterNs();
        return static_cast<long>(length);
    }
    int ioctl(int, int function, std::intptr_t arg) override;

private:
    struct Delivery {
        std::weak_ptr<SerialDriver> driver;
    };

    std::uint64_t characterNs() const { return kBitsPerCharacter * 1000000000ull / std::max(settings_.baud, 1u); }
    int options() {
        std::lock_guard<std::mutex> guard(lock_);
        return settings_.options;
    }
    bool translatesOutput() { return (options() & kOptCrMod) != 0 && !line_->cooked(); }
    static std::string withCrLf(const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c == '\n') out.push_back('\r');
            out.push_back(c);
        }
        return out;
    }
    void setOptions(int options);
    // Under lock_: one received character through the line discipline; what to echo is added to echo.
    bool accept(char c, std::string* echo);
    void ended();

    void received(const std::weak_ptr<SerialDriver>& self, const char* bytes, std::size_t length) {
        if (length == 0) {
            bool behind = false;
            {
                // Characters still waiting for their interrupt come before the end.
                std::lock_guard<std::mutex> guard(lock_);
                behind = endAfterDelivery_ = raised_;
            }
            if (!behind) ended();
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        length = std::min(length, kPendingRoom - std::min(kPendingRoom, pending_.size()));
        pending_.insert(pending_.end(), bytes, bytes + length);
        if (raised_ || pending_.empty()) return;
        raised_ = true;
        kernel::raiseInterrupt(deliver, new Delivery{self});
    }

    // Interrupt level: each character to the hook, then to the input buffer.
    static void deliver(void* raw) {
        const Delivery* delivery = static_cast<Delivery*>(raw);
        const std::shared_ptr<SerialDriver> d = delivery->driver.lock();
        delete delivery;
        if (d) d->deliverPending();
    }
    void deliverPending() {
        std::vector<char> chars;
        {
            std::lock_guard<std::mutex> guard(lock_);
            chars.assign(pending_.begin(), pending_.end());
            pending_.clear();
            raised_ = false;
        }
        std::string echo;
        bool lineDone = false;
        for (const char c : chars) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                lineDone = accept(c, &echo) || lineDone;
            }
            if (const SerialRxHook hook = hook_.load()) hook(static_cast<unsigned char>(c));
        }
        if (!echo.empty()) write(0, echo.data(), echo.size());
        if (lineDone) semGive(lineReady_);
        bool end = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            end = endAfterDelivery_ && !raised_;
            if (end) endAfterDelivery_ = false;
        }
        if (end) ended();
    }

    std::shared_ptr<SerialLine> line_;
    std::mutex lock_;
    std::deque<char> pending_;       // received, not yet delivered
    bool raised_ = false;            // a delivery is queued
    bool endAfterDelivery_ = false;  // the input ended behind the queued delivery
    std::deque<char> input_;         // what a read takes: in line mode only whole lines
    std::string partial_;            // line mode: the line being typed
    bool lastCr_ = false;            // the previous character was a CR taken as a line end
    bool ended_ = false;             // the far end's input has ended
    SEM_ID lineReady_;               // given when a whole line (or the end) arrives
    std::atomic<SerialRxHook> hook_{nullptr};
    SerialSettings settings_;
    std::uint64_t txBusyUntilNs_ = 0;
};

bool SerialDriver::accept(char c, std::string* echo) {
    const int options = settings_.options;
    const bool echoes = (options & kOptEcho) != 0 && !line_->cooked();
    if ((options & kOptSevenBit) != 0) c = static_cast<char>(c & 0x7F);
    if ((options & kOptCrMod) != 0) {
        const bool afterCr = lastCr_;
        lastCr_ = c == '\r';
        if (c == '\n' && afterCr) return false;
        if (c == '\r') c = '\n';
    }
    if ((options & kOptLine) == 0) {
        if (input_.size() < kInputRoom) input_.push_back(c);
        if (echoes) echo->push_back(c);
        return false;
    }
    if (c == '\b' || c == 0x7F) {
        if (!partial_.empty()) {
            partial_.pop_back();
            if (echoes) echo->append("\b \b");
        }
        return false;
    }
    if (c != '\n') {
        if (partial_.size() >= kLineRoom) return false;
        partial_.push_back(c);
        if (echoes) echo->push_back(c);
        return false;
    }
    if (input_.size() + partial_.size() < kInputRoom) {
        input_.insert(input_.end(), partial_.begin(), partial_.end());
        input_.push_back('\n');
    }
    partial_.clear();
    if (echoes) echo->push_back('\n');
    return true;
}

// A line being typed when the input ends is a line still.
void SerialDriver::ended() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!partial_.empty() && input_.size() + partial_.size() < kInputRoom) {
            input_.insert(input_.end(), partial_.begin(), partial_.end());
            input_.push_back('\n');
        }
        partial_.clear();
        ended_ = true;
    }
    semGive(lineReady_);
}

// Leaving line mode hands the line being typed to raw reads at once (single keys count).
void SerialDriver::setOptions(int options) {
    SerialSettings s;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if ((options & kOptLine) == 0) {
            input_.insert(input_.end(), partial_.begin(), partial_.end());
            partial_.clear();
        }
        settings_.options = options;
        s = settings_;
    }
    line_->configure(s);
}

long SerialDriver::read(int, char* buffer, std::size_t length) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::size_t n = std::min(length, input_.size());
            if ((settings_.options & kOptLine) != 0) {
                const auto end = std::find(input_.begin(), input_.end(), '\n');
                if (end == input_.end() && !ended_) n = 0;
                if (end != input_.end()) n = std::min(n, static_cast<std::size_t>(end - input_.begin()) + 1);
            }
            if (n > 0 || length == 0 || ended_ || (settings_.options & kOptLine) == 0) {
                std::copy_n(input_.begin(), n, buffer);
                input_.erase(input_.begin(), input_.begin() + static_cast<long>(n));
                return static_cast<long>(n);
            }
        }
        // A line-mode read waits for its line; a deleted task or a lost semaphore ends the wait.
        if (semTake(lineReady_, WAIT_FOREVER) != OK) return fail(EINTR);
    }
}

int SerialDriver::ioctl(int, int function, std::intptr_t arg) {
    switch (function) {
        case kFioNRead:
        case kFioNWrite: {
            if (arg == 0) return fail(EINVAL);
            std::lock_guard<std::mutex> guard(lock_);
            if (function == kFioNRead) {
                *reinterpret_cast<int*>(arg) = static_cast<int>(input_.size());
            } else {
                const std::uint64_t now = kernel::clockNowNs();
                const std::uint64_t left = txBusyUntilNs_ > now ? txBusyUntilNs_ - now : 0;
                *reinterpret_cast<int*>(arg) = static_cast<int>((left + characterNs() - 1) / characterNs());
            }
            return 0;
        }
        case kFioAtEnd: {
            if (arg == 0) return fail(EINVAL);
            std::lock_guard<std::mutex> guard(lock_);
            *reinterpret_cast<int*>(arg) = ended_ && input_.empty() ? 1 : 0;
            return 0;
        }
        case kFioFlush: {
            std::lock_guard<std::mutex> guard(lock_);
            input_.clear();
            partial_.clear();
            txBusyUntilNs_ = 0;
            return 0;
        }
        case kFioSetOptions: setOptions(static_cast<int>(arg)); return 0;
        case kFioBaudRate:
        case kSioHwOptsSet: {
            if (function == kFioBaudRate && arg <= 0) return fail(EINVAL);
            SerialSettings s;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (function == kFioBaudRate) {
                    settings_.baud = static_cast<std::uint32_t>(arg);
                } else {
                    settings_.hwOptions = static_cast<int>(arg);
                }
                s = settings_;
            }
            line_->configure(s);
            return 0;
        }
        case kFioRxHook: hook_.store(reinterpret_cast<SerialRxHook>(arg)); return 0;
        default: return fail(ENOTSUP);
    }
}

std::mutex g_serialLock;
std::vector<std::weak_ptr<SerialDriver>> g_serials;

}  // namespace

int serialDevCreate(const std::string& name, std::shared_ptr<SerialLine> line, int options) {
    if (!line) return -1;
    auto driver = std::make_shared<SerialDriver>(std::move(line), options);
    if (iosDevAdd(name, driver) != 0) return -1;
    driver->start(driver);
    std::lock_guard<std::mutex> guard(g_serialLock);
    std::erase_if(g_serials, [](const std::weak_ptr<SerialDriver>& w) { return w.expired(); });
    g_serials.push_back(driver);
    return 0;
}

void serialDevStopAll() {
    std::vector<std::weak_ptr<SerialDriver>> all;
    {
        std::lock_guard<std::mutex> guard(g_serialLock);
        all.swap(g_serials);
    }
    for (const auto& w : all) {
        if (const std::shared_ptr<SerialDriver> d = w.lock()) d->stopLine();
    }
}

}  // namespace ios
