// One CSV file at a time, on the USB stick (an ios file) or an FTP server (a STOR data connection):
// opened under a temporary name, given its final name only once all of it is safely written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/am_csv.h"
#include "history/dre_hist_mgr.h"
#include "ios/ios.h"
#include "kernel/delete_safe.h"
#include "kernel/kernel.h"
#include "net/ftp_client.h"
#include "strings/unicode.h"

namespace {

// The same length as formatDateTime() produces: 8 for the date, a space, and 8 for the time.
// open() and close() find the end field by it.
constexpr std::size_t kNoTimeLength = 17;  // the end field of a file still open
// The pause and the window are in ticks. If failing took no time, FTP tries would come at 0, 60
// and so on up to 480, nine in all.
constexpr int kOpenAttempts = 5, kCsvXferPause = 60, kXferWindow = 480, kWriteAttempts = 4;
constexpr f64 kOpenMargin = 10240;
constexpr std::size_t kBlock = 8192;

// English captions where the instrument gives none: enumeration 1, 2 and the value statuses.
const char* const kCaptions1[] = {"Date/Time", "Min", "Max"};
const char* const kCaptions2[] = {"Instrument",   "Name=",     "Serial number=", "Software Version=",
                                  "MAC Address=", "Language=", "Country=",       "Time Zone=",
                                  "GroupName",    "Low=",      "High=",          "0=",
                                  "1=",           "Units="};
const char* const kStatuses[] = {"Ok",      "Off",      ">Range", "<Range",    "H/W Error",
                                 "Ranging", "Overflow", "Error",  "Bad Range", "No Data"};

template <std::size_t N>
const char* english(const char* const (&table)[N], i32 value) {
    // Negative or too large values give null, which caption() then turns into a number.
    return value >= 0 && static_cast<std::size_t>(value) < N ? table[value] : nullptr;
}

// 226 and 250 are the FTP replies for a completed transfer or file action.
bool ftpPositive(int reply) { return reply == 226 || reply == 250; }
// 452 and 552 are the FTP replies for a lack of storage, which close() reports as a full medium.
bool ftpFull(int reply) { return reply == 452 || reply == 552; }

std::string fileSafe(const std::string& text) {
    std::string s = text;
    // Bytes outside printable ASCII are replaced first; convertToValidFileName() then works on the
    // result in place.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '-';
    DreHistMgr::convertToValidFileName(s.data());
    return s;
}

}  // namespace

bool amFtpEndUpload(int ctrl, bool sent, const std::string& tempName, const std::string* finalName, int* reply) {
    *reply = ftpReplyGet(ctrl, true);
    // The completion reply was read even if sending failed, since it is due on the control
    // connection before any reply to the commands below.
    bool whole = sent && ftpPositive(*reply);
    if (whole && finalName != nullptr) {
        // The reply is ignored, because usually there is no such file. Where there is one,
        // removing it keeps it from blocking the rename.
        ftpCommand(ctrl, "DELE %s", finalName->c_str());
        // RNFR is answered with a 3xx code, meaning that the server waits for the RNTO; only then
        // is the second command sent.
        whole = ftpCommand(ctrl, "RNFR %s", tempName.c_str()) / 100 == 3 &&
                ftpPositive(ftpCommand(ctrl, "RNTO %s", finalName->c_str()));
    }
    ftpCommand(ctrl, "QUIT");
    ::close(ctrl);
    return whole;
}

// The instrument's own text comes first, then the English table, then the bare number.
// Enumerations other than 1 and 2 use the status table, among them the -9 that writeValues()
// passes.
std::string AM_CsvStream::caption(i8 enumeration, i32 value) {
    if (const char16be* text = host_.caption(enumeration, value)) {
        // Zeroed and one byte longer than the copy limit, so the text is terminated even when it
        // is cut.
        char buffer[257] = {};
        unicode_ncopytoAscii(buffer, text, 256);
        return buffer;
    }
    const char* e = enumeration == 1 ? english(kCaptions1, value)
                                     : (enumeration == 2 ? english(kCaptions2, value) : english(kStatuses, value));
    // A status without a text shows its number.
    return e != nullptr ? e : std::to_string(value);
}

// A '"' inside a cell is doubled, so a reader keeps every later column where it belongs.
std::string AM_CsvStream::quoted(const std::string& text) const {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string AM_CsvStream::fileName(const std::string& group, const std::string* batch, const std::string& start,
                                   const std::string* end) {
    // An empty group name becomes a dash, so the name never starts with its separator.
    std::string name = group.empty() ? "-" : fileSafe(group);
    name += "~";
    if (batch != nullptr) name += fileSafe(*batch) + "~";
    name += "S" + start + "~E" + (end != nullptr ? *end : std::string(kNoTimeLength, '-')) + ".csv";
    return name;
}

std::string AM_CsvStream::fileNameTime(u32 t) const {
    std::string text = setup_.formatter->formatDateTime(t);
    // Slashes, colons and the space all become dashes one for one, which keeps the 17 characters
    // and leaves nothing a path would treat as special.
    for (char& c : text)
        if (c < '0' || c > '9') c = '-';
    return text;
}

std::string AM_CsvStream::writeTimestamp(u32 t, u16 ms) const {
    // The spreadsheet form is a bare number without quotes, and the milliseconds are not carried
    // over.
    if (setup_.dateFormat == 1) return setup_.formatter->formatAsSpreadsheet(t, setup_.decimalText);
    std::string text = "\"";
    text += setup_.formatter->formatDateTime(t);
    if (ms != 0) {
        char fraction[32];
        // 250 ms prints as 0.25, and the part from the point on is appended, giving 10:20:30.25
        // inside the quotes.
        std::snprintf(fraction, sizeof fraction, "%g", ms / 1000.0);
        const char* dot = std::strchr(fraction, '.');
        if (dot != nullptr) text += dot;
    }
    return text + "\"";
}

// Rows gather in a buffer written out in blocks. A failed write stays failed: every later row and
// the close report it, so a file with a gap never takes its final name.
int AM_CsvStream::emit(const std::string& text) {
    if (failed_ != READ_OK) return failed_;
    pending_ += text;
    if (pending_.size() >= kBlock) {
        const int st = flush();
        if (st != READ_OK) return st;
    }
    // The count is of bytes accepted, not bytes already on the medium. generateCsv() adds it to
    // the file size that it compares with the allowance.
    return static_cast<int>(text.size());
}

int AM_CsvStream::flush() {
    std::size_t done = 0;
    // A write may take only part of the data, so the loop goes on from where it stopped.
    while (failed_ == READ_OK && done < pending_.size()) {
        const long n = target_.server != nullptr ? ftpDataWrite(out_, pending_.data() + done, pending_.size() - done)
                                                 : ios::iosWrite(out_, pending_.data() + done, pending_.size() - done);
        if (n <= 0)
            failed_ = target_.server == nullptr && errno == ENOSPC ? OUTPUT_FULL_ERR : OUTPUT_ERR;
        else
            done += static_cast<std::size_t>(n);
    }
    // Cleared after a failure as well. The lost rows are covered by failed_, which stays set until
    // the next open().
    pending_.clear();
    return failed_;
}

int AM_CsvStream::writeHeaderInfo(const AM_HistoryHeader& h) {
    const char s = setup_.separator;
    std::string t;
    // Two adjacent separators leave an empty cell between the pairs of caption and value.
    t += quoted(caption(2, 0)) + s + quoted(caption(2, 1)) + s + quoted(h.instrName) + s + s + quoted(caption(2, 2)) +
         s + quoted("0") + s + s + quoted(caption(2, 3)) + s + quoted(h.swVersion) + "\n";
    // The leading separator leaves the first cell empty, so this row lines up with the one above,
    // whose first cell holds the "Instrument" caption.
    t += s + quoted(caption(2, 4)) + s + quoted(h.mac) + s + s + quoted(caption(2, 5)) + s + quoted(h.language) + s +
         s + quoted(caption(2, 6)) + s + quoted(h.country) + s + s + quoted(caption(2, 7)) + s + quoted(h.zone.id()) +
         "\n";
    t += quoted(caption(2, 8)) + s + quoted(h.groupName) + "\n";
    for (const AM_HistoryPVConfig& p : h.points) {
        // Points of data type 0 have two states and list the texts for 0 and 1; the others list
        // their span and units.
        if (p.dataType == 0) {
            t += quoted(p.descriptor) + s + quoted(caption(2, 11)) + s + quoted(p.inactiveText) + s +
                 quoted(caption(2, 12)) + s + quoted(p.activeText) + "\n";
        } else {
            const auto v = [&](f64 x) {
                return AM_DoubleToAscii(x, p.digits, p.decimals, p.format, setup_.dateFormat, *setup_.formatter,
                                        setup_.decimalText, true);
            };
            t += quoted(p.descriptor) + s + quoted(caption(2, 9)) + s + v(p.spanLow) + s + quoted(caption(2, 10)) + s +
                 v(p.spanHigh) + s + quoted(caption(2, 13)) + s + quoted(p.units) + "\n";
        }
    }
    return emit(t);
}

// Column one is the time and column two is left blank, because writeMessage() puts its text there;
// the points start in column three. The rows from writeValues() follow the same layout, so the two
// methods have to change together.
int AM_CsvStream::writeColumnHeadings(const AM_HistoryHeader& h) {
    const char s = setup_.separator;
    const std::size_t n = h.points.size();
    bool anyPair = false;
    std::string row1 = quoted(caption(1, 0)) + s, row2 = "\n", row3;
    row2 += s;
    for (std::size_t i = 0; i < n; ++i) {
        const AM_HistoryPVConfig& p = h.points[i];
        // A point with minimum and maximum takes two columns, so its name and units are followed
        // by an extra separator. The last point needs none, as nothing comes after it.
        const bool pairGap = p.minMax() && i + 1 < n;
        anyPair = anyPair || p.minMax();
        row1 += s + quoted(p.descriptor) + (pairGap ? std::string(1, s) : "");
        row2 += s + (p.dataType != 0 ? quoted(p.units) : "") + (pairGap ? std::string(1, s) : "");
    }
    row2 += "\n";
    // The row of Min and Max captions exists only if at least one point has such a pair.
    if (anyPair) {
        row3 += s;
        for (const AM_HistoryPVConfig& p : h.points)
            row3 +=
                p.minMax() ? std::string(1, s) + quoted(caption(1, 1)) + s + quoted(caption(1, 2)) : std::string(1, s);
        row3 += "\n";
    }
    return emit(row1 + row2 + row3);
}

int AM_CsvStream::writeValues(const AM_History& h) {
    const char s = setup_.separator;
    u16 ms = 0;
    const u32 t = h.sampleTime(&ms);
    // The separator closes the time cell, and the one before the first value then leaves the
    // message column empty.
    std::string row = writeTimestamp(t, ms) + s;
    // Counts values, not points. With a pair as the second of three points, the points use values
    // 0, 1 and 2, and 3.
    std::size_t v = 0;
    for (const AM_HistoryPVConfig& p : header_->points) {
        const auto cell = [&](std::size_t k) {
            // A status other than 0 replaces the value with its caption, so a number in the file
            // always had status 0.
            if (const u8 st = h.status(k); st != 0) return quoted(caption(-9, st));
            if (p.dataType == 0) return std::string(h.value(k) != 0.0 ? "1" : "0");
            return AM_DoubleToAscii(h.value(k), p.digits, p.decimals, p.format, setup_.dateFormat, *setup_.formatter,
                                    setup_.decimalText, true);
        };
        if (p.minMax()) {
            // The history holds the maximum before the minimum, while the headings put Min first,
            // so the two are swapped here.
            row += s + cell(v + 1) + s + cell(v);
            v += 2;
        } else {
            row += s + cell(v);
            v += 1;
        }
    }
    return emit(row + "\n");
}

int AM_CsvStream::writeMessage(const AM_History& h) {
    u16 ms = 0;
    const u32 t = h.messageTime(&ms);
    // A single separator puts the text in column two, which sample rows leave blank.
    return emit(writeTimestamp(t, ms) + setup_.separator + quoted(h.messageText()) + "\n");
}

// Returns the number of bytes of heading text, or a negative code. The header is kept by pointer
// for writeValues() and must outlive the open file.
int AM_CsvStream::open(const AM_HistoryHeader& header, const std::string* batch, u32 start) {
    header_ = &header;
    failed_ = READ_OK;
    pending_.clear();
    tempName_ = fileName(header.groupName, batch, fileNameTime(start), nullptr);
    // Steps back over ".csv", 4 characters, and the 17 of the end field.
    timePos_ = tempName_.size() - kNoTimeLength - 4;
    int status = OUTPUT_ERR;
    if (target_.server != nullptr) {
        const u32 first = tickGet();
        for (;;) {
            if (ftpXfer(target_.server, target_.user, target_.password, "", "STOR %s", target_.folder.c_str(),
                        tempName_.c_str(), &ctrl_, &out_) == 0)
                break;
            // A failed try leaves no handles behind, so close() and abandon() do not touch stale
            // ones.
            ctrl_ = out_ = -1;
            // The unsigned difference stays right when the tick counter wraps.
            if (!host_.active() || tickGet() - first >= static_cast<u32>(kXferWindow)) break;
            host_.pause(kCsvXferPause);
        }
        if (out_ < 0) {
            if (host_.active())
                std::printf("FAILED to create FTP file %s/%s\n", target_.folder.c_str(), tempName_.c_str());
            return OUTPUT_ERR;
        }
    } else {
        // More than the allowance is requested, since the last row may take the file past it.
        if (!host_.makeRoom(static_cast<f64>(target_.allowance) + kOpenMargin)) {
            std::printf("FAILED to create space for CSV\n");
            return OUTPUT_ERR;
        }
        const std::string path = target_.folder + "/" + tempName_;
        for (int attempt = 0; attempt < kOpenAttempts && out_ < 0 && host_.active(); ++attempt) {
            out_ = ios::iosOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_ >= 0) break;
            // A full stick is reported at once, because trying again would not free any space.
            // Other errors are retried.
            if (errno == ENOSPC) {
                std::printf("Disk or directory FULL creating file %s\n", path.c_str());
                return OUTPUT_FULL_ERR;
            }
            if (attempt + 1 < kOpenAttempts) std::printf("ERROR %d creating file %s\n", errno, path.c_str());
        }
        if (out_ < 0) return OUTPUT_ERR;
    }
    int total = 0;
    const auto attempt = [&](int (AM_CsvStream::*write)(const AM_HistoryHeader&)) {
        // Remains an error if the host turns inactive before the first attempt.
        int r = OUTPUT_ERR;
        for (int i = 0; i < kWriteAttempts && host_.active(); ++i) {
            r = (this->*write)(header);
            if (r >= 0 || r == OUTPUT_FULL_ERR) break;
        }
        return r;
    };
    if (setup_.headers != 0 && (status = attempt(&AM_CsvStream::writeHeaderInfo)) < 0) return status;
    total += setup_.headers != 0 ? status : 0;
    if (setup_.headings != 0 && (status = attempt(&AM_CsvStream::writeColumnHeadings)) < 0) return status;
    total += setup_.headings != 0 ? status : 0;
    return total;
}

// Closes the connections or the file without writing the buffered rows and without renaming, so
// what is left keeps its temporary name.
void AM_CsvStream::abandon() {
    DeleteSafeSection safe;  // also run from destructors
    // The data connection goes first, because its closing ends the upload, and the server's reply
    // to that is read next.
    if (out_ >= 0) target_.server != nullptr ? (void)::close(out_) : (void)ios::iosClose(out_);
    if (ctrl_ >= 0) {
        ftpReplyGet(ctrl_, true);
        ftpCommand(ctrl_, "QUIT");
        ::close(ctrl_);
    }
    out_ = ctrl_ = -1;
}

// The final name only for a file whose every byte is on the medium (synced and closed) or taken by
// the server (its completion reply); otherwise the temporary name stays and the result fails.
int AM_CsvStream::close(u32 end, i64 mtime) {
    // Nothing open is not an error. generateCsv() relies on this when it closes once more at the
    // end.
    if (out_ < 0) return READ_OK;
    int result = flush();
    bool written = result == READ_OK;
    std::string finalName = tempName_;
    // Everything from the end field on is replaced, including ".csv", which is therefore added
    // again. An end of 0 keeps the temporary name.
    if (end != 0) finalName.replace(timePos_, std::string::npos, fileNameTime(end) + ".csv");
    // With STOR the end of the file is marked by closing the data connection, so that has to
    // happen before amFtpEndUpload() waits for the completion reply.
    if (target_.server != nullptr) {
        ::close(out_);
        out_ = -1;
        int reply = 0;
        written = amFtpEndUpload(ctrl_, written, tempName_, end != 0 ? &finalName : nullptr, &reply);
        if (ftpFull(reply)) result = OUTPUT_FULL_ERR;
        ctrl_ = -1;
    } else {
        const bool synced = ios::iosIoctl(out_, ios::kFioSync, 0) == 0;
        // Saved before iosClose(), which may change errno.
        const int syncErrno = errno;
        const bool closed = ios::iosClose(out_) == 0;
        out_ = -1;
        // A failed flush, sync or close each rules out the final name, though the file is closed
        // in every case.
        written = written && synced && closed;
        if (!written && syncErrno == ENOSPC) result = OUTPUT_FULL_ERR;
        const std::string temp = target_.folder + "/" + tempName_;
        const std::string path = target_.folder + "/" + finalName;
        if (written && end != 0) {
            // Removes a file left by an earlier conversion of the same period. The result is
            // ignored, because normally there is none.
            ios::iosUnlink(path.c_str());
            written = ios::iosRename(temp.c_str(), path.c_str()) == 0;
        }
        // The CSV file takes over the given modification time, under whichever name it now has; 0
        // leaves the time as it is.
        if (written && mtime != 0) ios::iosUtime((end != 0 ? path : temp).c_str(), mtime);
    }
    // Covers failures without a code of their own, such as the rename; a full medium keeps its
    // more precise code.
    if (!written && result == READ_OK) result = OUTPUT_ERR;
    return result;
}
