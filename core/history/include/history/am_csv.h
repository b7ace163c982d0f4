#pragma once
// CSV conversion of archived history files: the number and time formats, the CSV file stream (a
// USB folder or an FTP remote path; every file written under a temporary name and renamed once
// complete) and the conversion of one history file, split at batches and at the size allowance.
#include <cstddef>
#include <string>

#include "base/be.h"
#include "history/am_history.h"

class AM_TimeFormatter {
public:
    // dateOrder: the instrument's "Date Format" (0 day/month/year, 1 month/day/year, 2 year/month/day).
    void getDateFormat(u8 dateOrder) { order_ = dateOrder; }
    void setTimezone(const AM_Timezone* zone) { zone_ = zone; }
    // t in UTC seconds; the texts in the file's local time.
    std::string formatDate(u32 t) const;
    std::string formatTime(u32 t) const;
    std::string formatDateTime(u32 t) const;
    std::string formatAsSpreadsheet(u32 t, const char* decimalText) const;

private:
    const AM_Timezone* zone_ = nullptr;  // null: UTC
    u8 order_ = 0;
    char separator_ = '/';
};

struct AM_CsvSetup {
    u8 dateFormat = 0;  // 0 "Text", 1 "Spreadsheet Numeric"
    u8 values = 1, messages = 1, headers = 1, headings = 1, tabDelimited = 0;
    char decimalText[2] = {};  // replaces '.' when set
    char separator = ',';
    AM_TimeFormatter* formatter = nullptr;
};

// Digits of value in the radix, padded to minDigits, '-' when negative; the length.
std::size_t format_unsigned_radix(char* buffer, u32 value, u8 minDigits, bool negative, u8 radix);
// Fixed point with the decimals, cut to a digit limit (0 none); the length. The buffer holds
// kAmNumberMax bytes.
std::size_t format_fixed_decimal(char* buffer, f64 value, u8 decimals, u8 digitLimit);
inline constexpr std::size_t kAmNumberMax = 400;
// A value in the point's format (2 duration, 3 scientific, 4 time of day, 5 date, else fixed).
std::string AM_DoubleToAscii(f64 value, u8 digits, u8 decimals, u8 format, u8 dateFormat,
                             const AM_TimeFormatter& formatter, const char* decimalText, bool quote);

// What the conversion needs of the archive that runs it.
class AmCsvHost {
public:
    virtual ~AmCsvHost() = default;
    virtual bool active() = 0;  // the route still archives
    virtual bool makeRoom(f64 bytes) = 0;
    virtual void pause(int ticks) = 0;  // system clock ticks
    // velk_strings caption (enumeration 1 or 2) or the status text (-9); null for the English one.
    virtual const char16be* caption(i8 enumeration, i32 value) = 0;
};

// Where the CSV files of one history file go.
struct AmCsvTarget {
    std::string folder;            // USB folder or FTP remote path
    const char* server = nullptr;  // FTP when set
    const char* user = "";
    const char* password = "";
    u32 allowance = 0xFFFFFFFF;
};

// Ends an FTP upload sent under a temporary name, once its data connection is closed: takes the
// server's completion reply (into reply), renames the file to finalName when sent is true and the
// reply says the server holds every byte (a file of that name goes first), quits and closes ctrl.
// True when the file is complete under finalName; without a finalName, under its temporary name.
bool amFtpEndUpload(int ctrl, bool sent, const std::string& tempName, const std::string* finalName, int* reply);

class AM_CsvStream {
public:
    AM_CsvStream(const AM_CsvSetup& setup, const AmCsvTarget& target, AmCsvHost& host)
        : setup_(setup), target_(target), host_(host) {}
    ~AM_CsvStream() { abandon(); }

    // Creates the next file and writes its header lines and headings: their bytes or a failure.
    int open(const AM_HistoryHeader& header, const std::string* batch, u32 start);
    // Completes the file and gives it its final name (end 0: the temporary name stays).
    int close(u32 end, i64 mtime);
    bool isOpen() const { return out_ >= 0; }
    // A row of the last sample or message: its bytes or a failure.
    int writeValues(const AM_History& h);
    int writeMessage(const AM_History& h);

    static std::string fileName(const std::string& group, const std::string* batch, const std::string& start,
                                const std::string* end);
    std::string fileNameTime(u32 t) const;

private:
    int writeHeaderInfo(const AM_HistoryHeader& header);
    int writeColumnHeadings(const AM_HistoryHeader& header);
    int emit(const std::string& text);
    int flush();
    std::string caption(i8 enumeration, i32 value);
    std::string quoted(const std::string& text) const;
    // The time cell that begins a row; the row writes it with its values.
    std::string writeTimestamp(u32 t, u16 ms) const;
    void abandon();

    const AM_CsvSetup& setup_;
    const AmCsvTarget& target_;
    AmCsvHost& host_;
    const AM_HistoryHeader* header_ = nullptr;
    int out_ = -1;  // file or FTP data socket
    int ctrl_ = -1;
    std::string tempName_;
    std::size_t timePos_ = 0;
    std::string pending_;
    int failed_ = READ_OK;
};

inline constexpr u64 kAmNoLimit = ~u64{0};

// Converts the open history file (fd) into CSV files: HISTORY_EOF when its end (or the byte
// limit) was reached, CANCELLED when the route stopped, else the failure.
int generateCsv(int fd, i64 mtime, u64 byteLimit, const AmCsvTarget& target, const AM_CsvSetup& setup, AmCsvHost& host);
