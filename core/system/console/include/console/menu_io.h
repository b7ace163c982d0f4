#pragma once
// The console conventions of the menus over one line of the I/O system: lines out, answers in (one
// line each, cut to the question's length), single keys in the space-bar window.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace console {

class MenuIo {
public:
    // Opens the line; ok() is false when there is none.
    explicit MenuIo(const char* device);
    ~MenuIo();
    MenuIo(const MenuIo&) = delete;
    MenuIo& operator=(const MenuIo&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void write(const std::string& text);
    // A stream writing to the line (for the listings that print to a stream).
    std::FILE* stream();

    // One answer of at most max characters (the rest of a longer line is read and dropped);
    // nullopt once the input has ended.
    std::optional<std::string> readLine(std::size_t max);
    // True when a line waits or the input has ended (a read then does not wait).
    bool inputWaiting();
    bool atEnd();
    // The characters waiting now, without waiting (the window's single keys).
    std::string readWaiting();

    void setOptions(int options);

private:
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
};

// A menu choice: the answer as a number (text that is no number gives 0, which no menu offers);
// the end of input chooses 99, the menus' way out.
int readChoice(MenuIo& io, std::size_t max);
// A yes/no answer: true only when its first character is 'Y' or 'y'.
bool readYes(MenuIo& io, std::size_t max);
// The menus' frame lines.
inline constexpr const char* kFrame49 = "\n*************************************************";
inline constexpr const char* kFrame50 = "\n**************************************************";
inline constexpr int kExit = 99;

// Shared by the system and user menus: the real-time clock scrolls until a line is typed.
void scrollRealTimeClock(MenuIo& io, const char* banner);

}  // namespace console
