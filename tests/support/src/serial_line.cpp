/*
 * Stands in for a serial port: registers a line with the ios layer, plays bytes into the code
 * under test and records what that code writes. send() hands bytes to the callback given to
 * start(), and transmit() stores each write with its kernel time for sent(), sentBytes() and
 * sentText(). One mutex guards the callback, the writes and the settings, since tests and tasks
 * may touch them from different threads.
 */
#include "testsupport/serial_line.h"

#include <mutex>

#include "kernel/clock.h"

namespace testsupport {

class SerialLineDouble::Line : public ios::SerialLine {
public:
    void start(Receive receive) override {
        std::lock_guard<std::mutex> guard(lock_);
        receive_ = std::move(receive);
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(lock_);
        receive_ = nullptr;
    }
    void transmit(const char* bytes, std::size_t length) override {
        std::lock_guard<std::mutex> guard(lock_);
        writes_.push_back({kernel::clockNowNs(), std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    void configure(const ios::SerialSettings& settings) override {
        std::lock_guard<std::mutex> guard(lock_);
        settings_ = settings;
    }

    // Calls a copy of the callback after the lock is released; a callback that transmits at once
    // would otherwise deadlock on the same mutex. With no receiver the bytes are dropped.
    void send(const std::vector<std::uint8_t>& bytes) {
        Receive receive;
        {
            std::lock_guard<std::mutex> guard(lock_);
            receive = receive_;
        }
        if (receive) receive(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    mutable std::mutex lock_;
    Receive receive_;
    std::vector<SerialWrite> writes_;
    ios::SerialSettings settings_;
};

SerialLineDouble::SerialLineDouble(const std::string& device) : line_(std::make_shared<Line>()) {
    ok_ = ios::serialDevCreate(device, line_) == 0;
}

void SerialLineDouble::send(const std::vector<std::uint8_t>& bytes) {
    line_->send(bytes);
    kernel::clockSettle();
}

// An empty send reaches the callback with length zero, which marks the end of input.
void SerialLineDouble::end() {
    line_->send({});
    kernel::clockSettle();
}

std::string SerialLineDouble::sentText() const {
    const std::vector<std::uint8_t> bytes = sentBytes();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<SerialWrite> SerialLineDouble::sent() const {
    std::lock_guard<std::mutex> guard(line_->lock_);
    return line_->writes_;
}

std::vector<std::uint8_t> SerialLineDouble::sentBytes() const {
    std::vector<std::uint8_t> all;
    // Joins the writes in order, so the boundaries between them are lost.
    for (const SerialWrite& w : sent()) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
}

void SerialLineDouble::clearSent() {
    std::lock_guard<std::mutex> guard(line_->lock_);
    line_->writes_.clear();
}

ios::SerialSettings SerialLineDouble::settings() const {
    std::lock_guard<std::mutex> guard(line_->lock_);
    return line_->settings_;
}

}  // namespace testsupport
