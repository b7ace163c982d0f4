// The start-up menus as an engineer uses them: the console on the instrument's standard input
// (a pipe here), a space in the one-second window, menu choices and answers line by line; the
// same on a terminal (tmux), where single keys work in the windows and line mode comes back; and
// the user menu on the RS-485 port's pseudo-terminal when the address switch asks for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"
#include "waiting.h"

namespace {

using apptest::ChildProcess;
namespace fs = std::filesystem;

// A state directory whose board moves the Modbus port and sets the address switch.
fs::path makeState(const testsupport::TempDir& tmp, int addressSwitch) {
    const fs::path state = tmp.path() / "state";
    fs::create_directories(state / "system");
    apptest::writeFile(state / "board.toml",
                       "[identity]\nmac = \"02:10:20:30:40:50\"\naddress_switch = " + std::to_string(addressSwitch) +
                           "\n[ports]\nmodbus = " + std::to_string(apptest::freeLoopbackPort()) + "\n");
    return state;
}

class ConsoleMenu : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = makeState(tmp_, 255);
        apptest::writeFile(state_ / "system" / "notes.txt", "calibrated 2026-12-01\n");
        q_ = std::make_unique<ChildProcess>(QUILLMERE_BINARY, apptest::stateArgs(state_));
        ASSERT_TRUE(q_->started());
        // Typed early, the space waits in the console's line until the window takes single keys.
        q_->writeInput(" ");
        ASSERT_NE(q_->readUntil("** SYSTEM TOOLS MENU - Please select an option **"), "");
    }
    void TearDown() override {
        q_->signal(SIGTERM);
        q_->wait();
    }
    // Sends the lines and reads up to the text.
    std::string send(const std::string& lines, const std::string& until) {
        q_->writeInput(lines);
        return q_->readUntil(until);
    }

    testsupport::TempDir tmp_;
    fs::path state_;
    std::unique_ptr<ChildProcess> q_;
};

TEST_F(ConsoleMenu, NetworkViewAndChangeThenStartTheApplication) {
    std::string out = send("5\n1\n1\n", "Default gateway    :");
    EXPECT_NE(out.find("IP address         : 192.168.111.222"), std::string::npos) << out;
    EXPECT_NE(out.find("MAC address        : 02:10:20:30:40:50"), std::string::npos) << out;
    // A refused address is asked again; N at the confirmation still stores the new one.
    out = send("4\nN\nY\n999.1.1.1\n10.1.2.3\nN\nN\nN\n", "Confirm network settings (Y/N/Q)?");
    EXPECT_NE(out.find("\"999.1.1.1\" is not an IP address"), std::string::npos) << out;
    EXPECT_NE(out.find("Enter IP Address, Q to quit: "), std::string::npos) << out;
    out = send("\n1\n", "Default gateway    :");
    EXPECT_NE(out.find("IP address         : 10.1.2.3"), std::string::npos) << out;
    out = send("99\n99\n99\n", "INIT COMPLETE");
    EXPECT_NE(out, "");
}

TEST_F(ConsoleMenu, FileMenuListsAFileAndRefusesPathsOffItsDrives) {
    std::string out = send("4\n5\n/system/notes.txt\n", "calibrated 2026-12-01");
    EXPECT_NE(out.find("/system/notes.txt:\n=================\n"), std::string::npos) << out;
    out = send("", std::string(74, '='));
    EXPECT_NE(out, "");
    struct Case {
        std::string lines;
        std::string error;
    } const cases[] = {
        {"5\n/etc/passwd\n", "Can't open /etc/passwd for reading"},
        {"5\n/system/../../etc/passwd\n", "Can't open /system/../../etc/passwd for reading"},
        {"5\nC:\\etc\\passwd\n", "Can't open C:/etc/passwd for reading"},
        {"5\n/tyCo/0\n", "Can't open /tyCo/0 for reading"},
        {"7\n/pipe/email\n", "ERROR Deleting /pipe/email"},
        {"6\n/system/notes.txt\n/history/notes.txt\n", "ERROR Can't open /history/notes.txt for writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_NE(send(c.lines, c.error), "");
    }
    // A copy within the drives works; a line that is no choice, or far too long, shows the menu again.
    EXPECT_NE(send("2\n/system\n6\nnotes.txt\ncopy.txt\n5\ncopy.txt\n", "/system/copy.txt:"), "");
    EXPECT_EQ(apptest::readFile(state_ / "system" / "copy.txt"), "calibrated 2026-12-01\n");
    EXPECT_NE(send("copy\n" + std::string(300, '7') + "\n", "FILE SYSTEM MENU"), "");
    EXPECT_NE(send("99\n99\n", "INIT COMPLETE"), "");
    EXPECT_TRUE(fs::exists(state_ / "system" / "notes.txt"));
}

// Without a console (its input closed) the window passes and the start-up goes on.
TEST(ConsoleWindow, AClosedConsoleStartsTheApplication) {
    testsupport::TempDir tmp;
    const fs::path state = makeState(tmp, 255);
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_TRUE(q.started());
    q.closeInput();
    const std::string out = q.readUntil("INIT COMPLETE");
    EXPECT_NE(out.find("PRESS SPACE BAR TO ENTER TOOLS MENU..."), std::string::npos) << out;
    EXPECT_EQ(out.find("SYSTEM TOOLS MENU"), std::string::npos) << out;
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0);
}

// A tmux server of the test's own (its own socket) with one session running a shell script on
// the session's terminal.
class TmuxSession {
public:
    TmuxSession(const fs::path& folder, const std::string& script) : socket_("qm-test-" + std::to_string(getpid())) {
        apptest::writeFile(folder / "run.sh", script);
        ok_ =
            run({"new-session", "-d", "-s", "qm", "-x", "120", "-y", "40", "sh " + (folder / "run.sh").string()}) == 0;
    }
    ~TmuxSession() { run({"kill-server"}); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;
    bool ok() const { return ok_; }
    // Keys as tmux names them ("Space", "Enter", "x"), each sent on its own.
    void keys(const std::vector<std::string>& names) {
        for (const std::string& name : names) run({"send-keys", "-t", "qm", name});
    }

private:
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
        ChildProcess tmux("/usr/bin/tmux", args);
        tmux.readAll();
        return tmux.wait();
    }
    std::string socket_;
    bool ok_ = false;
};

// Waits (bounded) until the file holds the text; its text then.
std::string awaitFile(const fs::path& file, const std::function<bool(const std::string&)>& done) {
    std::string text;
    apptest::waitUntil(std::chrono::seconds(150), [&] {
        text = fs::exists(file) ? apptest::readFile(file) : std::string();
        return done(text);
    });
    return text;
}
auto holds(const std::string& wanted, std::size_t times = 1) {
    return [=](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++n;
        return n >= times;
    };
}

// The instrument on the terminal of a tmux session: a space typed before the window opens the
// menu without a return, the task monitor ignores other single keys and stops at the space, the
// menus take lines, and the terminal is in line mode again once the application runs and after
// the instrument has ended.
TEST(ConsoleTerminal, SingleKeysWorkInTheWindowsAndLineModeComesBack) {
    testsupport::TempDir tmp;
    const fs::path state = makeState(tmp, 255);
    const fs::path out = tmp.path() / "out.log";
    const std::string t = tmp.path().string();
    TmuxSession tmux(tmp.path(), "stty -g > " + t + "/before\ntty > " + t + "/tty\n" + QUILLMERE_BINARY + " --state " +
                                     state.string() + " > " + out.string() + " 2>&1 < /dev/tty &\necho $! > " + t +
                                     "/pid\nwait $!\necho $? > " + t + "/rc\nstty -g > " + t + "/after\n");
    ASSERT_TRUE(tmux.ok());
    // In line mode the space waits in the terminal; the window takes it without a return.
    tmux.keys({"Space"});
    ASSERT_TRUE(
        holds("** SYSTEM TOOLS MENU - Please select an option **")(awaitFile(out, holds("** SYSTEM TOOLS MENU"))))
        << apptest::readFile(out);
    tmux.keys({"1", "Enter"});
    ASSERT_TRUE(holds("TASK MONITOR")(awaitFile(out, holds("TASK MONITOR")))) << apptest::readFile(out);
    tmux.keys({"x", "q", "Space"});
    const std::string menuAgain = awaitFile(out, holds("** SYSTEM TOOLS MENU", 2));
    ASSERT_TRUE(holds("** SYSTEM TOOLS MENU", 2)(menuAgain)) << menuAgain;
    tmux.keys({"9", "9", "Enter"});
    const std::string started = awaitFile(out, holds("INIT COMPLETE"));
    ASSERT_TRUE(holds("INIT COMPLETE")(started)) << started;

    const std::string before = awaitFile(tmp.path() / "before", holds("\n"));
    std::string tty = awaitFile(tmp.path() / "tty", holds("\n"));
    tty.pop_back();
    ChildProcess running("/usr/bin/stty", {"-F", tty, "-g"});
    EXPECT_EQ(running.readAll(), before) << "line mode while the application runs";
    EXPECT_EQ(running.wait(), 0);

    const std::string pid = awaitFile(tmp.path() / "pid", holds("\n"));
    ASSERT_EQ(kill(static_cast<pid_t>(std::stoi(pid)), SIGTERM), 0);
    EXPECT_EQ(awaitFile(tmp.path() / "rc", holds("\n")), "0\n");
    EXPECT_EQ(awaitFile(tmp.path() / "after", holds("\n")), before) << "as it was at the start";
}

// Reads from the terminal until the text has arrived (bounded).
std::string readUntil(int fd, const std::string& text) {
    std::string got;
    for (int idle = 0; idle < 100 && got.find(text) == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            ++idle;
            continue;
        }
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Address switch 254: bit 0 of the address is set, the user menu runs on the serial port and the
// application never starts; 99 restarts the board.
TEST(UserMenu, ServesTheSerialPortAndRestartsAtTheEnd) {
    testsupport::TempDir tmp;
    const fs::path state = makeState(tmp, 254);
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_TRUE(q.started());
    q.closeInput();
    ASSERT_NE(q.readUntil("serial port: "), "");
    const int fd = open((state / "tyCo0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // A terminal sends CR at the end of a line.
    ASSERT_EQ(write(fd, "2\r", 2), 2);
    std::string out = readUntil(fd, "99 - Disable user debug and restart (EXIT)");
    EXPECT_NE(out.find("** USER TOOLS MENU - Please select an option and then press return **"), std::string::npos)
        << out;
    ASSERT_EQ(write(fd, "3\r1\r1\r", 6), 6);
    out = readUntil(fd, "Modbus address     :");
    EXPECT_NE(out.find("MAC address        : 02:10:20:30:40:50"), std::string::npos) << out;
    EXPECT_NE(out.find("IP address         : 192.168.111.222"), std::string::npos) << out;
    EXPECT_NE(out.find("Unit id enable     : "), std::string::npos) << out;
    ASSERT_EQ(write(fd, "99\r99\r99\r", 9), 9);
    out = readUntil(fd, "Then press return to restart\n");
    EXPECT_NE(out.find("Please disable user debug on the terminal unit"), std::string::npos) << out;
    ASSERT_EQ(write(fd, "\r", 1), 1);
    out = q.readAll();
    EXPECT_EQ(out.find("INIT COMPLETE"), std::string::npos) << out;
    EXPECT_EQ(q.wait(), 75);
    close(fd);
}

// With the user menu on, the console says so and a stop ends the process at once: the start-up
// waits in the menu for as long as nobody leaves it, and the menu only reads.
TEST(UserMenu, TheStartSaysSoAndAStopEndsIt) {
    testsupport::TempDir tmp;
    const fs::path state = makeState(tmp, 254);
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_TRUE(q.started());
    q.closeInput();
    const std::string out = q.readUntil(
        "User menu on the RS-485 port: the address switch asks for it, so the application does not start\n");
    ASSERT_NE(out, "");
    EXPECT_NE(out.find(" (the RS-485 port, linked as " + (state / "tyCo0").string() + ")\n"), std::string::npos) << out;
    q.signal(SIGTERM);
    // Far below the time a start-up is given to reach its end, however loaded the machine.
    EXPECT_TRUE(apptest::ended(q.pid(), 5000));
    EXPECT_EQ(q.wait(), 0) << q.drained();
}

}  // namespace
