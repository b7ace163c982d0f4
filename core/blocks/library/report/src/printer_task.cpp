// The printer task PRINTER: identifies the printer, then takes print jobs from "/pipe/printerq"
// and checks the printer with the description file's commands around each one. Everything it
// sends comes from printer.uhi; the status word it keeps is read by the report block every cycle.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockgen/report.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "ios/usb_printer.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "queues/group_message.h"
#include "report/printer_driver.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"

namespace {

// Commands by their role in the cycle.
constexpr u16 kStart = 0;
constexpr u16 kOnline = 1;
constexpr u16 kRecovered = 2;
constexpr u16 kBeforeChecks = 3;
constexpr u16 kErrorCheck = 4;
constexpr u16 kPaperLowCheck = 5;
constexpr u16 kPaperOutCheck = 6;
constexpr u16 kEndOfReportCommand = 7;

constexpr int kRetries = 2;  // a short reply: the request goes twice more
constexpr f64 kPollSeconds = 10.0;
constexpr int kIdentifyRetryTicks = 60;
constexpr i8 kPrinterStatusEnum = 3;
constexpr const char* kDescriptionFiles[] = {"/system/printer.uhi", "/startup/printer.uhi"};
constexpr std::size_t kMaxDeviceId = 1024;
// Bounds the wait in printer_stop_task, so a task that does not end cannot hang the caller.
constexpr int kStopYields = 1000;

// True from a successful start until the task has ended; it keeps a second PRINTER from being
// spawned.
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop{false};

PrinterDriver& d() { return printer_driver(); }
u32 status() { return d().status.load(); }
// Bits are changed atomically because the status word is read outside the printer task.
void setBits(u32 bits) { d().status.fetch_or(bits); }
void clearBits(u32 bits) { d().status.fetch_and(~bits); }

// The status bit a command checks; none for the commands that only prepare the printer.
u32 bitOf(u16 index) {
    switch (index) {
        case kOnline: return PRINTER_OFFLINE;
        case kErrorCheck: return PRINTER_ERROR;
        case kPaperLowCheck: return PRINTER_PAPER_LOW;
        case kPaperOutCheck: return PRINTER_PAPER_OUT;
        default: return 0;
    }
}

// Equal over length bytes; a zero byte both hold ends the compare as equal.
bool sameBytes(const u8* a, const u8* b, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) {
        if (a[k] != b[k]) return false;
        if (a[k] == 0) break;
    }
    return true;
}

// State 3 polls until the printer answers, and the flag makes state 6 send the kRecovered command
// before the checks start again.
void markFaulty() {
    d().recoveryPending = true;
    d().state = 3;
}

// Judges one reply against one command and raises or clears that command's status bit. The tests
// run from missing or short reply to header to status, and the first failure decides.
void doProcessPrinterRsp(u16 index, const u8* reply, u16 length) {
    const PrinterCommand& c = d().commands[index];
    if (c.expectsReply == 0) return;
    // A reply shorter than this command's own header and status (one shared from another command)
    // is a mismatch: nothing past it is read.
    const bool shortReply = reply != nullptr && length < c.headerLength + c.statusLength;
    bool fault = reply == nullptr || shortReply;
    if (!fault && c.checkHeader != 0) fault = !sameBytes(reply, c.expected.data(), c.headerLength);
    if (!fault && c.useMask != 0) {
        // The mask has 32 bits, so at most four status bytes are looked at; a status of one byte
        // gives 8 bits.
        const unsigned bits = 8u * std::min<unsigned>(c.statusLength, 4);
        for (unsigned i = 0; i < bits && !fault; ++i) {
            if (((c.mask >> i) & 1u) == 0) continue;
            // Bit i lies in status byte i / 8 after the header, lowest bit first. A mask of 0x0100
            // has i = 8 and so tests bit 0 of the second status byte.
            const unsigned got = (reply[c.headerLength + i / 8] >> (i % 8)) & 1u;
            fault = got != ((c.value >> i) & 1u);
        }
    } else if (!fault) {
        fault = !sameBytes(reply, c.expected.data(), c.statusLength);
    }
    // No reply at all means offline, whichever command was sent; a wrong reply raises the
    // command's own bit.
    const u32 bit = fault && reply == nullptr ? PRINTER_OFFLINE : bitOf(index);
    if (fault) {
        // Must come before setBits, since generateDisplayError stays silent for a bit that is
        // already set. For bit 0 the test is true each time, so a command without a bit is
        // announced at each failure.
        if ((status() & bit) == 0) generateDisplayError(bit);
        setBits(bit);
    } else {
        clearBits(bit);
    }
}

// True when two defined commands send the same request, so that one reply can answer both and the
// second need not be sent.
bool shared(u16 index, u16 other) {
    const PrinterCommand& a = d().commands[index];
    const PrinterCommand& b = d().commands[other];
    return index != other && a.present != 0 && b.present != 0 && isSameCmd(a, b);
}

bool isTimeForPrinterPoll() {
    if (d().lastActivity == 0) return true;  // never asked since the driver was cleared
    // Paces the polling in state 3: at 60 ticks a second, 600 ticks must pass since the last
    // exchange with the printer.
    return (get_elapsed_ticks() - d().lastActivity) / get_ticks_per_second() >= kPollSeconds;
}

// Runs command k: false when the step is to be repeated (nothing was written) or transmitCmd
// chose the next state itself; an absent command clears the bit it would check.
bool runCommand(u16 k) {
    const PrinterCommand& c = d().commands[k];
    if (c.present == 0) {
        clearBits(bitOf(k));
        return true;
    }
    // transmitCmd reports trouble by moving the driver to state 3 through markFaulty, so a changed
    // state tells the caller not to set one of its own.
    const u8 before = d().state;
    const bool wrote = transmitCmd(c);
    return wrote && d().state == before;
}

bool pending() { return d().jobPending || d().endOfReportPending; }

// Fetches the next job without blocking. An end-of-report job only sets a flag, while text is
// formatted into the output buffer; both then go through the checks from state 4 on before state
// 11 sends anything.
void takeJob() {
    PrinterDriver& p = d();
    p.jobPending = false;
    // The buffer starts as zeros and the read leaves the last byte free, so a short job is still
    // terminated.
    u8 job[kPrintJobBytes] = {};
    const long n = ios::iosRead(p.queue, reinterpret_cast<char*>(job), sizeof job - 1);
    if (n <= 0) {
        // With no job waiting and low paper as the sole condition, state 10 repeats the paper-low
        // check unless that shares the error check's request. Otherwise the state stays 1 and the
        // pipe is read again at the next step.
        if (status() == PRINTER_PAPER_LOW) p.state = 10;
        return;
    }
    if (job[0] == kEndOfReportJob) {
        p.endOfReportPending = true;
    } else {
        formatMsg(job);
        p.jobPending = true;
    }
    p.state = 4;
}

// Leaves state 0 only when the printer is identified and the pipe is open; on failure it waits 60
// ticks and the next step starts over.
void identify() {
    PrinterDriver& p = d();
    if (initialise_printer() != 0) {
        taskDelay(kIdentifyRetryTicks);
        return;
    }
    p.queue = ios::iosOpen(kPrinterQueue, O_RDONLY | O_NONBLOCK);
    if (p.queue < 0) {
        taskDelay(kIdentifyRetryTicks);
        return;
    }
    char flush[kPrintJobBytes];
    // Drops jobs queued before the printer was ready. The pipe is open non-blocking, so the read
    // ends the loop once it is empty.
    while (ios::iosRead(p.queue, flush, sizeof flush) > 0) {
    }
    p.state = 3;
}

void run_printer_task(std::intptr_t) {
    // Its destructor runs when printerTask returns, which lets printer_start_task spawn the task
    // again.
    struct Ended {
        ~Ended() { g_started.store(false); }
    } ended;
    printerTask();
}

}  // namespace

u32 getPrinterStatus() { return status(); }

void generateDisplayError(u32 bit) {
    const u32 s = status();
    // The worse condition hides the lesser: nothing else is announced while offline, and no low
    // paper while paper is out. Callers raise the bit after this call, or the last test would
    // suppress the message.
    if (bit != PRINTER_OFFLINE && (s & PRINTER_OFFLINE) != 0) return;
    if (bit == PRINTER_PAPER_LOW && (s & PRINTER_PAPER_OUT) != 0) return;
    if ((s & bit) != 0) return;
    char16be text[kGroupMessageMaxText + 1] = {};
    unicode_concatFromUnicode(text, std::size(text), PA_Get_Class_Name(report_CLASS_ID), 0);
    unicode_concatFromAscii(text, std::size(text), ": ", 0);
    if (const char16be* what = PA_Get_Class_Enum_String(report_CLASS_ID, kPrinterStatusEnum, static_cast<i32>(bit)))
        unicode_concatFromUnicode(text, std::size(text), what, 0);
    sendMessageToGroups(kGroupMessageOwn, text, kAllGroups);
}

// Reads the model from the device ID, looks for its definition and makes sure of the job pipe. The
// driver is cleared first, so after a failure no commands of an earlier printer remain.
int initialise_printer() {
    PrinterDriver& p = d();
    clearPrinterDriver();
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    if (fd < 0) return -1;
    int result = -1;
    int length = 0;
    std::string model;
    // The length comes from the device, so it is held to 1 to 1024 before memory is taken for it.
    if (ios::iosIoctl(fd, ios::kUsbPrnGet1284Length, reinterpret_cast<std::intptr_t>(&length)) == 0 && length > 0 &&
        static_cast<std::size_t>(length) <= kMaxDeviceId) {
        std::vector<u8> id(static_cast<std::size_t>(length));
        if (ios::iosIoctl(fd, ios::kUsbPrnGet1284Id, reinterpret_cast<std::intptr_t>(id.data())) == 0 &&
            parseIEE1284DeviceID(id.data(), id.size(), "MDL:", &model)) {
            // Copies at most 31 characters; the last byte of model stays 0 from clearPrinterDriver
            // and ends the text.
            std::strncpy(p.model, model.c_str(), kPrinterModelChars);
            for (const char* name : kDescriptionFiles) {
                std::FILE* file = ios::iosFopen(name, "r");
                // The first file that opens decides, even if it lacks the model; the /startup copy
                // is read only when the /system one cannot be opened.
                if (file == nullptr) continue;
                const u8 matched = process_uhi_file(file, name);
                std::fclose(file);
                if (matched == 1) {
                    result =
                        ios::iosDevExists(kPrinterQueue) || ios::pipeDevCreate(kPrinterQueue, kPrinterQueueJobs,
                                                                               static_cast<int>(kPrintJobBytes)) == 0
                            ? 0
                            : -1;
                }
                break;
            }
        }
    }
    ios::iosClose(fd);
    return result;
}

// Checks the paper, sends the request and reads the reply, repeating after a short reply. With
// kRetries = 2 the first short reply sets retries to 2, the second pass lowers it to 1 and the
// third to 0; a third short reply counts as no reply. That makes three requests at most.
bool transmitCmd(const PrinterCommand& c) {
    PrinterDriver& p = d();
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    if (fd < 0) {
        generateDisplayError(PRINTER_OFFLINE);
        setBits(PRINTER_OFFLINE);
        markFaulty();
        return false;
    }
    bool wrote = false;
    bool failedBefore = false;
    int retries = 0;
    const u16 replyLength = static_cast<u16>(c.headerLength + c.statusLength);
    do {
        p.responseLength = 0;
        u8 port = 0;
        // Asked before each write, so a request is not sent to a printer that reports empty paper;
        // port starts at 0 and so means paper present unless the call fills it.
        ios::iosIoctl(fd, ios::kUsbPrnGetPortStatus, reinterpret_cast<std::intptr_t>(&port));
        p.lastActivity = get_elapsed_ticks();
        if ((port & ios::kUsbPrnPaperEmpty) != 0) {
            generateDisplayError(PRINTER_PAPER_OUT);
            setBits(PRINTER_PAPER_OUT);
            markFaulty();
            break;
        }
        clearBits(PRINTER_PAPER_OUT);
        const long written = ios::iosWrite(fd, reinterpret_cast<const char*>(c.request.data()), c.requestLength);
        if (written > 0) wrote = true;
        if (retries > 0) --retries;
        p.lastActivity = get_elapsed_ticks();
        // After a short write no reply is awaited, since the printer has not had the whole
        // request.
        if (c.expectsReply != 0 && written == c.requestLength) {
            const long got = ios::iosRead(fd, reinterpret_cast<char*>(p.response), replyLength);
            p.responseLength = static_cast<u16>(std::max<long>(got, 0));
            if (got == replyLength) {
                processPrinterRsp(c.index, p.response, p.responseLength);
                retries = 0;
            } else if (!failedBefore) {
                failedBefore = true;
                retries = kRetries;
            } else if (retries == 0) {
                // The null reply makes processPrinterRsp raise PRINTER_OFFLINE.
                processPrinterRsp(c.index, nullptr, 0);
                break;
            }
        }
        // Milliseconds to ticks, rounded down and one added: 100 ms at 60 ticks a second gives 6 +
        // 1 = 7.
        if (c.delay != 0) taskDelay(c.delay * sysClkRateGet() / 1000 + 1);
    } while (retries > 0);
    ios::iosClose(fd);
    return wrote;
}

void processPrinterRsp(u16 index, const u8* reply, u16 length) {
    doProcessPrinterRsp(index, reply, length);
    // Paper out is judged before low paper because its bit decides whether the low-paper check
    // still counts. Offline or an error stops both, as the reply then says nothing useful about
    // paper.
    if ((status() & (PRINTER_OFFLINE | PRINTER_ERROR)) == 0 && shared(index, kPaperOutCheck))
        doProcessPrinterRsp(kPaperOutCheck, reply, length);
    if ((status() & (PRINTER_OFFLINE | PRINTER_PAPER_OUT | PRINTER_ERROR)) == 0 && shared(index, kPaperLowCheck))
        doProcessPrinterRsp(kPaperLowCheck, reply, length);
}

void writeMsgToPrinter() {
    PrinterDriver& p = d();
    p.responseLength = 0;
    const int fd = ios::iosOpen(ios::kUsbPrinterDevice, O_RDWR);
    if (fd < 0) {
        // The job stays pending and outputWritten is kept, so the rest goes out when the checks
        // lead back to state 11.
        p.recoveryPending = true;
        p.state = 3;
        return;
    }
    const long written = ios::iosWrite(fd, reinterpret_cast<const char*>(p.output + p.outputWritten),
                                       static_cast<std::size_t>(p.outputLength - p.outputWritten));
    if (written > 0) p.outputWritten = static_cast<u16>(p.outputWritten + written);
    p.lastActivity = get_elapsed_ticks();
    // After a short write the state stays 11 and the next step sends the remainder.
    if (p.outputWritten == p.outputLength) {
        p.outputWritten = 0;
        p.state = 1;
    }
    ios::iosClose(fd);
}

// Runs one state per call. A job goes from 1 through 4 and 5 (start, online), 6 and 7 (recovery,
// preparation), 8 to 10 (error, paper out, paper low) to 11, which sends it, and back to 1.
// Trouble leads to 3, which polls. A return without a new state repeats the step at the next tick.
void printerTaskStep() {
    PrinterDriver& p = d();
    switch (p.state) {
        case 0: identify(); return;
        case 1: takeJob(); return;
        case 3:
            if (!isTimeForPrinterPoll() || !runCommand(kOnline)) return;
            // Still offline: try the start command in state 4. Otherwise go straight on to the
            // checks.
            p.state = status() == PRINTER_OFFLINE ? 4 : 6;
            return;
        case 4:
            if (runCommand(kStart)) p.state = 5;
            return;
        case 5:
            if (!runCommand(kOnline)) return;
            if (status() == PRINTER_OFFLINE) {
                markFaulty();
            } else {
                // Without a job to send, the remaining checks are left out and the task waits for
                // one.
                p.state = pending() ? 6 : 1;
            }
            return;
        case 6:
            if (p.recoveryPending) {
                if (!runCommand(kRecovered)) return;
                p.recoveryPending = false;
            }
            p.state = 7;
            return;
        case 7:
            if (runCommand(kBeforeChecks)) p.state = 8;
            return;
        case 8:
            if (!runCommand(kErrorCheck)) return;
            if (status() == PRINTER_OFFLINE || status() == PRINTER_ERROR) {
                markFaulty();
            } else {
                p.state = 9;
            }
            return;
        case 9:
            // When both share a request, processPrinterRsp has already judged the error check's
            // reply for paper out, so nothing is sent again.
            if (!shared(kErrorCheck, kPaperOutCheck) && !runCommand(kPaperOutCheck)) return;
            // Low paper alone does not stop printing; any other bit sends the task back to
            // polling.
            p.state = status() == 0 || status() == PRINTER_PAPER_LOW ? 10 : 3;
            return;
        case 10:
            if (!shared(kErrorCheck, kPaperLowCheck) && !runCommand(kPaperLowCheck)) return;
            if (status() == 0 || status() == PRINTER_PAPER_LOW) {
                p.state = pending() ? 11 : 1;
            } else {
                p.state = 3;
            }
            return;
        case 11:
            if (p.endOfReportPending) {
                // Without such a command the flag is still cleared, so the report counts as ended.
                if (p.commands[kEndOfReportCommand].present != 0) transmitCmd(p.commands[kEndOfReportCommand]);
                p.endOfReportPending = false;
                p.state = 1;
            } else {
                writeMsgToPrinter();
            }
            return;
        default:
            p.responseLength = 0;
            p.state = 3;
            return;
    }
}

void printerTask() {
    while (!g_stop.load()) {
        printerTaskStep();
        taskDelay(1);
    }
}

void printer_start_task() {
    // The exchange lets one caller through even when two arrive together.
    if (g_started.exchange(true)) return;
    // Must be cleared before the spawn, or the new task would leave its loop at once.
    g_stop.store(false);
    PrinterDriver& p = d();
    p.state = 0;
    p.queue = -1;
    // A failed spawn gives the flag back, so a later call can try again.
    if (taskSpawn(task_table::kPrinter, run_printer_task, 0) == ERROR) g_started.store(false);
}

// Asks the task to stop and deletes it, waits for it to be gone, and only then closes the queue it
// reads from and removes the pipe.
void printer_stop_task() {
    g_stop.store(true);
    const TASK_ID task = taskNameToId(task_table::kPrinter.name);
    if (task != ERROR) {
        taskDelete(task);
        // It ends at its next tick wait; a caller on the manual clock may not be a task, so yield.
        for (int k = 0; k < kStopYields && !taskIsGone(task); ++k) taskDelay(0);
    }
    PrinterDriver& p = d();
    if (p.queue >= 0) ios::iosClose(p.queue);
    p.queue = -1;
    p.state = 0;
    ios::pipeDevDelete(kPrinterQueue);
    // Cleared here as well, so a restart works however the task ended.
    g_started.store(false);
}
