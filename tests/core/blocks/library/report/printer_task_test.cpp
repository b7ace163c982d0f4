// The printer task on the simulated USB printer, one step at a time on the manual clock: the
// checks around every job and the bytes the printer gets, a printer that stops answering, paper
// out before anything is written, requests shared between checks, announcements made once, a
// short write resumed, and polls of a faulty printer paced by elapsed time.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hw/sim_printer.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "report/printer_driver.h"
#include "report/report.h"
#include "systime/system_ticks.h"
#include "testsupport/group_queues.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"

namespace {

// LP-80: command 0 resets, 1 asks online (bit 3 set: offline), 4 error (bit 6), 5 paper low
// (bits 2-3) and 6 paper out (bits 5-6) share a request, 7 cuts; styles 0 and 3.
const char* const kDescription =
    "HEADER,1\n"
    "[PRINTER1]\n"
    "x,0,x,LP-80\n"
    "x,1,x,0,1,27|64,2,0,0,0,0,0,0,0,0,0,0\n"
    "x,1,x,1,1,16|4|1,3,1,0,0,1,0,1,8,0,0,0\n"
    "x,1,x,4,1,16|4|3,3,1,0,0,1,0,1,64,0,0,0\n"
    "x,1,x,5,1,16|4|4,3,1,0,0,1,0,1,12,0,0,0\n"
    "x,1,x,6,1,16|4|4,3,1,0,0,1,0,1,96,0,0,0\n"
    "x,1,x,7,1,29|86|0,3,0,0,0,0,0,0,0,0,0,0\n"
    "x,2,x,0,1,27|33|0,3,40\n"
    "x,2,x,3,1,27|33|48,3,40\n";

using Bytes = std::vector<u8>;
const Bytes kReset{27, 64}, kOnline{16, 4, 1}, kError{16, 4, 3}, kPaper{16, 4, 4}, kCut{29, 86, 0};
constexpr u8 kFine = 0x12;

hw::PrinterReply reply(const Bytes& request, u8 status) { return {request, {status}}; }

class PrinterTask : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"startup", "system", "usb0"})
            std::filesystem::create_directories(dir_.path() / folder);
        writeDescription(kDescription);
        ASSERT_EQ(ios::iosMountStateDir(dir_.str()), 0);
        hw::BoardConfig board;
        board.printer = hw::PrinterConfig{"MFG:Acme;MDL:LP-80;CLS:PRINTER;",
                                          "printer.out",
                                          false,
                                          {reply(kOnline, kFine), reply(kError, kFine), reply(kPaper, kFine)}};
        printer_ = hw::installSimPrinter(board, dir_.str());
        ASSERT_TRUE(printer_);
        PrinterDriver& d = printer_driver();
        d.matched = 0;
        d.lastSection = 0;
        d.state = 0;
        d.queue = -1;
        maintain_system_ticks(8);  // elapsed time is never 0 once the instrument runs
    }
    void TearDown() override {
        printer_stop_task();
        ios::iosReset();
    }
    void writeDescription(const std::string& text) { std::ofstream(dir_.path() / "system" / "printer.uhi") << text; }

    static PrinterDriver& d() { return printer_driver(); }
    static void step() {
        ASSERT_TRUE(testsupport::runInTask([] { printerTaskStep(); }));
    }
    // Steps until the task is back in state, at most limit steps.
    static void stepUntil(u8 state, int limit = 30) {
        for (int k = 0; k < limit; ++k) {
            step();
            if (d().state == state) return;
        }
        FAIL() << "state " << int(d().state) << " instead of " << int(state);
    }
    // Identified, checked once and idle.
    void online() {
        step();
        ASSERT_EQ(d().state, 3);
        stepUntil(1);
        ASSERT_EQ(getPrinterStatus(), 0u);
        taken();
    }
    static void queue(const std::string& text, u8 style) {
        Bytes job(text.begin(), text.end());
        job.push_back(0);
        job.push_back(style);
        writeToPrinterQueue(job.data(), 0);
    }
    static void endOfReport() {
        const Bytes job{4, 0, 0};
        writeToPrinterQueue(job.data(), 0);
    }
    // What the printer received since the last call.
    Bytes taken() {
        std::ifstream in(dir_.path() / "printer.out", std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        const std::string s = all.str();
        const Bytes out(s.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, s.size())), s.end());
        seen_ = s.size();
        return out;
    }
    std::vector<std::string> announcements() {
        std::vector<std::string> texts;
        for (const auto& r : groups_.all(0)) texts.push_back(testsupport::GroupQueues::text(r));
        for (unsigned g = 1; g < 30; ++g) groups_.all(g);
        return texts;
    }
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    testsupport::GroupQueues groups_;
    testsupport::TempDir dir_;
    std::shared_ptr<hw::SimPrinter> printer_;
    std::size_t seen_ = 0;
};

TEST_F(PrinterTask, EveryJobPassesTheChecksJustBeforeItIsPrinted) {
    step();
    EXPECT_EQ(d().state, 3);
    EXPECT_STREQ(d().model, "LP-80");
    EXPECT_TRUE(ios::iosDevExists(kPrinterQueue));
    stepUntil(1);
    EXPECT_EQ(taken(), cat({kOnline, kError, kPaper, kPaper}));  // a cleared driver polls at once
    queue("Hello", 0);
    endOfReport();
    stepUntil(1);
    const std::string hello("\x1b!\0Hello\r\n", 10);
    EXPECT_EQ(taken(), cat({kReset, kOnline, kError, kPaper, kPaper, Bytes(hello.begin(), hello.end())}));
    stepUntil(1);
    EXPECT_EQ(taken(), cat({kReset, kOnline, kError, kPaper, kPaper, kCut}));
    step();
    EXPECT_EQ(d().state, 1);  // nothing queued: nothing sent
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(announcements().empty());
}

TEST_F(PrinterTask, AnUnidentifiedPrinterStaysInTheFirstStateWithoutAQueue) {
    writeDescription("x,0,x,LP-90\nx,1,x,0,1,27|64,2,0,0,0,0,0,0,0,0,0,0\n");
    step();
    EXPECT_EQ(d().state, 0);
    EXPECT_EQ(d().commands[0].present, 0);
    EXPECT_FALSE(ios::iosDevExists(kPrinterQueue));
    queue("lost", 0);  // refused and announced
    const auto texts = announcements();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Report1:  Printer Error");
}

TEST_F(PrinterTask, APrinterThatStopsAnsweringIsAskedThreeTimesThenOfflineAndPolledEveryTenSeconds) {
    online();
    printer_->setReplies({});
    queue("Hello", 0);
    stepUntil(3);
    EXPECT_EQ(taken(), cat({kReset, kOnline, kOnline, kOnline}));
    EXPECT_EQ(getPrinterStatus(), PRINTER_OFFLINE);
    EXPECT_TRUE(d().recoveryPending);
    EXPECT_EQ(announcements(), std::vector<std::string>{"Report: Printer Offline"});
    maintain_system_ticks(79);
    for (int k = 0; k < 5; ++k) step();
    EXPECT_TRUE(taken().empty());  // not yet 10 s since the last request
    maintain_system_ticks(1);
    printer_->setReplies({reply(kOnline, kFine), reply(kError, kFine), reply(kPaper, kFine)});
    stepUntil(1);
    // Back online: command 2 is not defined, the checks run and the waiting job is printed.
    const std::string hello("\x1b!\0Hello\r\n", 10);
    EXPECT_EQ(taken(), cat({kOnline, kError, kPaper, kPaper, Bytes(hello.begin(), hello.end())}));
    EXPECT_EQ(getPrinterStatus(), 0u);
    EXPECT_FALSE(d().recoveryPending);
    EXPECT_TRUE(announcements().empty());  // clearing is not announced
}

TEST_F(PrinterTask, PaperEmptyIsPaperOutBeforeAnythingIsWritten) {
    online();
    printer_->setPaperEmpty(true);
    queue("Hello", 0);
    stepUntil(3);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(getPrinterStatus(), PRINTER_PAPER_OUT);
    // Polled again later: still empty, announced only once.
    maintain_system_ticks(80);
    step();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(announcements(), std::vector<std::string>{"Report: Printer Paper Out"});
}

TEST_F(PrinterTask, ARequestSharedByTheChecksIsSentOnceAndServesThemAll) {
    // Commands 4, 5 and 6 all ask with 16 4 4: the error check's reply serves the paper checks.
    std::string shared = kDescription;
    shared.replace(shared.find("16|4|3"), 6, "16|4|4");
    writeDescription(shared);
    step();
    stepUntil(1);
    EXPECT_EQ(taken(), cat({kOnline, kPaper}));
    printer_->setReplies({reply(kOnline, kFine), reply(kPaper, 0x32)});  // paper out
    queue("Hello", 0);
    stepUntil(3);
    EXPECT_EQ(taken(), cat({kReset, kOnline, kPaper}));
    EXPECT_EQ(getPrinterStatus(), PRINTER_PAPER_OUT);
    printer_->setReplies({reply(kOnline, kFine), reply(kPaper, 0x1E)});  // paper low only
    maintain_system_ticks(80);
    stepUntil(1);
    EXPECT_EQ(getPrinterStatus(), PRINTER_PAPER_LOW);
    EXPECT_EQ(announcements(), (std::vector<std::string>{"Report: Printer Paper Out", "Report: Printer Paper Low"}));
}

TEST_F(PrinterTask, ASharedReplyShorterThanTheOtherCommandNeedsIsAMismatch) {
    // Command 6 shares command 4's request but wants a header byte before its status byte.
    std::string shared = kDescription;
    shared.replace(shared.find("16|4|3"), 6, "16|4|4");
    const std::string command6 = "x,1,x,6,1,16|4|4,3,1,0,0,";
    shared.replace(shared.find(command6), command6.size(), "x,1,x,6,1,16|4|4,3,1,0,1,");
    writeDescription(shared);
    step();
    stepUntil(9);
    step();
    EXPECT_EQ(d().state, 3);
    EXPECT_EQ(getPrinterStatus(), PRINTER_PAPER_OUT);
    EXPECT_EQ(announcements(), std::vector<std::string>{"Report: Printer Paper Out"});
}

TEST_F(PrinterTask, AShortWriteResumesAtTheFirstUnwrittenByte) {
    online();
    queue("0123456789", 0);
    stepUntil(11);
    printer_->limitNextWrite(5);
    step();
    EXPECT_EQ(d().state, 11);
    step();
    EXPECT_EQ(d().state, 1);
    const Bytes out = taken();
    const std::string job = std::string("\x1b!\0", 3) + "0123456789\r\n";
    ASSERT_GE(out.size(), job.size());
    EXPECT_EQ(std::string(out.end() - static_cast<std::ptrdiff_t>(job.size()), out.end()), job);
}

}  // namespace
