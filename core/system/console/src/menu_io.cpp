/*
 * Carries a menu dialogue over one descriptor of the I/O system. Output meets in write: print
 * formats its text and hands it over, and the stream buffers lines that come back through
 * streamWrite. readLine flushes that stream before it waits, so a listing appears ahead of the
 * answer. readChoice and readYes turn the end of the input into the exit and a no, which lets a
 * menu loop finish when its input is gone.
 */
#include "console/menu_io.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/kernel.h"
#include "systime/system_ticks.h"

namespace console {
namespace {

ssize_t streamWrite(void* cookie, const char* data, std::size_t length) {
    static_cast<MenuIo*>(cookie)->write(std::string(data, length));
    return static_cast<ssize_t>(length);
}

}  // namespace

MenuIo::MenuIo(const char* device) : fd_(ios::iosOpen(device, O_RDWR)) {}

MenuIo::~MenuIo() {
    // The stream goes first: closing it flushes its last text through write, which needs the
    // descriptor still open.
    if (stream_ != nullptr) std::fclose(stream_);
    if (fd_ >= 0) ios::iosClose(fd_);
}

void MenuIo::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass only measures, and uses up the copy so that args is left for the real one. "%s: "
    // with "Enter destination" gives 19, so 20 bytes are taken and 19 sent.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::vector<char> text(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        write(std::string(text.data(), static_cast<std::size_t>(n)));
    }
    va_end(args);
}

void MenuIo::write(const std::string& text) {
    if (fd_ >= 0 && !text.empty()) ios::iosWrite(fd_, text.data(), text.size());
}

std::FILE* MenuIo::stream() {
    if (stream_ == nullptr) {
        stream_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, streamWrite, nullptr, nullptr});
        if (stream_ != nullptr) setvbuf(stream_, nullptr, _IOLBF, 1024);
    }
    return stream_;
}

std::optional<std::string> MenuIo::readLine(std::size_t max) {
    if (stream_ != nullptr) std::fflush(stream_);
    std::string line;
    bool any = false;
    char buffer[128];
    for (;;) {
        const long n = ios::iosRead(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        any = true;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.back() == '\n') break;
        if (line.size() > max) line.resize(max);  // the rest of a long line is dropped
    }
    if (!any) return std::nullopt;
    // The newline goes before the cut, so an answer of exactly max characters is kept whole.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > max) line.resize(max);
    return line;
}

bool MenuIo::atEnd() {
    int ended = 0;
    return ios::iosIoctl(fd_, ios::kFioAtEnd, reinterpret_cast<std::intptr_t>(&ended)) != 0 || ended != 0;
}

bool MenuIo::inputWaiting() {
    int waiting = 0;
    ios::iosIoctl(fd_, ios::kFioNRead, reinterpret_cast<std::intptr_t>(&waiting));
    return waiting > 0 || atEnd();
}

std::string MenuIo::readWaiting() {
    std::string keys;
    char buffer[64];
    // The loop ends only when a read gives nothing, so the line must be in a mode where a read
    // without input returns at once.
    for (long n; (n = ios::iosRead(fd_, buffer, sizeof buffer)) > 0;) keys.append(buffer, static_cast<std::size_t>(n));
    return keys;
}

void MenuIo::setOptions(int options) { ios::iosIoctl(fd_, ios::kFioSetOptions, options); }

int readChoice(MenuIo& io, std::size_t max) {
    const std::optional<std::string> line = io.readLine(max);
    if (!line) return kExit;
    return static_cast<int>(std::strtol(line->c_str(), nullptr, 10));
}

bool readYes(MenuIo& io, std::size_t max) {
    const std::optional<std::string> line = io.readLine(max);
    return line && !line->empty() && ((*line)[0] == 'Y' || (*line)[0] == 'y');
}

void scrollRealTimeClock(MenuIo& io, const char* banner) {
    taskDelay(sysClkRateGet());
    io.write(banner);
    for (;;) {
        if (io.inputWaiting()) {
            // Takes the typed line out of the input; left there, it would answer the next
            // question.
            io.readLine(10);
            io.write("\r\n");
            return;
        }
        BrokenDownTime t{};
        read_from_rtc(t);
        io.print("\nRTC : %02d:%02d:%02d %02d/%02d/%02d", t.hour, t.minute, t.second, t.day, t.month + 1, t.year % 100);
        taskDelay(sysClkRateGet() / 4);
    }
}

}  // namespace console
