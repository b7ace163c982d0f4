#pragma once
// The USB printer's driver state: what the printer description file defines for the connected
// model (eight commands, four styles), and the formatting of print jobs with those styles. The
// program knows no printer's codes; they all come from printer.uhi.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/types.h"

inline constexpr std::size_t kPrinterCommands = 8;
inline constexpr std::size_t kPrinterStyles = 4;
inline constexpr std::size_t kPrinterBuffer = 400;
inline constexpr std::size_t kPrinterModelChars = 31;
inline constexpr std::size_t kPrintJobBytes = 102;
// The first byte of the job that ends a report.
inline constexpr u8 kEndOfReportJob = 4;

// Printer status word bits.
inline constexpr u32 PRINTER_OFFLINE = 1;
inline constexpr u32 PRINTER_PAPER_LOW = 2;
inline constexpr u32 PRINTER_PAPER_OUT = 4;
inline constexpr u32 PRINTER_ERROR = 8;

struct PrinterCommand {
    u16 index = 0;
    u8 present = 0;
    std::vector<u8> request;
    u16 requestLength = 0;
    u8 expectsReply = 0;
    u8 checkHeader = 0;
    u16 headerLength = 0;
    u8 useMask = 0;
    std::vector<u8> expected;
    u16 statusLength = 0;
    u32 mask = 0;
    u32 value = 0;
    u16 spare = 0;
    u16 delay = 0;  // ms after each request
};

struct PrinterStyle {
    u16 index = 0;
    u8 present = 0;
    std::vector<u8> prefix;
    u16 prefixLength = 0;
    u16 width = 0;
};

struct PrinterDriver {
    char model[kPrinterModelChars + 1] = {};
    PrinterCommand commands[kPrinterCommands];
    PrinterStyle styles[kPrinterStyles];
    u8 output[kPrinterBuffer] = {};
    u16 outputLength = 0;
    u16 outputWritten = 0;  // bytes of the output the printer has taken: a short write resumes here
    u8 response[kPrinterBuffer] = {};
    u16 responseLength = 0;
    f64 lastActivity = 0;
    bool jobPending = false;
    bool endOfReportPending = false;
    bool recoveryPending = false;
    u8 state = 0;
    u8 matched = 0;  // the description reader's memory, kept across readings
    u8 lastSection = 0;
    int queue = -1;
    std::atomic<u32> status{PRINTER_OFFLINE};
};

// The one driver state of the printer task.
PrinterDriver& printer_driver();

// Empties the model, the buffers, the flags and every command and style; status := Offline.
void clearPrinterDriver();

// The field of an IEEE 1284 device ID (its two-byte length prefix first, length bytes read) that
// begins with key, without the key; false when there is none or the prefix claims fewer than its
// own two bytes. The text taken is what both the prefix and the bytes read cover.
bool parseIEE1284DeviceID(const u8* id, std::size_t length, const char* key, std::string* out);

// Reads a description file: stores the command and style lines of the definition whose
// identification line names the driver's model. Answers matched (1 when such a definition was
// found). A line the reader cannot use whole is skipped; a malformed definition line is skipped
// with a console line naming the file and the line.
u8 process_uhi_file(std::FILE* file, const char* name);

// Formats a job (8-bit text, terminator, style byte) into the output buffer with the style's
// prefix, width and banner lines; never more than the buffer holds.
void formatMsg(const u8* job);

// Both commands defined with equal requests.
bool isSameCmd(const PrinterCommand& a, const PrinterCommand& b);

inline constexpr const char* kPrinterQueue = "/pipe/printerq";
inline constexpr int kPrinterQueueJobs = 500;

// The printer status word (PRINTER_* bits), written by the printer task only.
u32 getPrinterStatus();

// Identifies the printer, loads its definition from printer.uhi and creates the job pipe: 0, or -1.
int initialise_printer();
// Sends one command and checks its reply; true when at least one request byte was written.
bool transmitCmd(const PrinterCommand& c);
// Checks a reply (null: none came) against command index and the commands sharing its request.
void processPrinterRsp(u16 index, const u8* reply, u16 length);
// Announces a newly raised status bit (0: a failed check of a command without a bit) in every group.
void generateDisplayError(u32 bit);
// Writes the rest of the formatted job; state 1 once all of it is written.
void writeMsgToPrinter();
// One step of the printer task's state machine (the task waits a tick between steps).
void printerTaskStep();
// Body of PRINTER: steps until stopped.
void printerTask();
// Spawns PRINTER on the first call since power-up.
void printer_start_task();
// Ends the task and removes the job pipe, as a power-down does (tests and board teardown).
void printer_stop_task();
