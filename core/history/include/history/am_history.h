#pragma once
// The archiver's reader of one .uhh file for CSV conversion: it frames records on its own (so that
// unknown records, FE FE / FE FF and extra trailing fields are skipped by their checksum instead of
// ending the file) and decodes every record it keeps through the codec's field readers. Sweep 0
// reads the point headers, sweep 1 the samples, messages and batch events.
#include <string>
#include <vector>

#include "history/am_timezone.h"
#include "history/uhh_group.h"

// Results of the reader and the conversion; a positive result is a record identifier or a count.
inline constexpr int READ_OK = 0, HISTORY_EOF = -1, CHECKSUM_ERR = -2, FORMAT_ERR = -3, OUTPUT_ERR = -4,
                     OUTPUT_FULL_ERR = -5, OUT_OF_MEMORY = -6, CANCELLED = -7;

// Buffered metabyte framing over an ios descriptor, never past the byte limit.
class AM_HistoryStream {
public:
    void setFp(int fd, u64 limit);
    void seek(u64 offset);
    u64 tell() const { return pos_; }
    // The next record's raw bytes, identifier first, checksum checked. HISTORY_EOF at the end of
    // the data or in a record cut by it; CHECKSUM_ERR for a complete record whose check is wrong.
    int readRecord(u16* id, std::vector<u8>* raw);
    // The last record read ran to the end of the data (a growing file's last record may be cut).
    bool lastAtEnd() const { return lastAtEnd_; }
    u8 getUHHSequenceNumber() const { return uhhNumber_; }
    void setUHHSequenceNumber(u8 n) { uhhNumber_ = n; }

private:
    int peek(u64 at);  // byte at the offset, -1 beyond the data
    int fd_ = -1;
    u64 limit_ = 0;
    u64 pos_ = 0;
    u64 bufferAt_ = 0;
    std::vector<u8> buffer_;
    u8 uhhNumber_ = 0;
    bool lastAtEnd_ = false;
};

// A point as a CSV file shows it.
struct AM_HistoryPVConfig {
    u8 typeCode = 0;  // 0 Real, 1 DV, 2 Totaliser, 3 Counter
    u32 pvType = 0;
    u8 dataType = 1;  // 0 digital, 1 analogue float, 2 analogue double or counted
    bool read = false;
    history::UhhPointHeader header;
    std::string descriptor, units, activeText, inactiveText;
    u8 format = 0, digits = 7, decimals = 2;
    f32 spanLow = 0, spanHigh = 10;
    bool minMax() const { return header.storage.minMax; }
};

struct AM_HistoryHeader {
    f64 startTicks = 0;
    f64 lead = 0;  // the last sample before the start, to the start
    i32 timeSegment = 0;
    std::string mac, swVersion, instrName, groupName, language, country;
    i64 epochOffset = 0;  // seconds of 1 January of the file's epoch year
    u8 ticksPerSecond = 8;
    AM_Timezone zone;
    std::vector<AM_HistoryPVConfig> points;

    // UTC seconds of absolute ticks, with the milliseconds when asked.
    u32 ticksToUtc(f64 ticks, u16* ms) const;
};

// Where a sweep stands: the running batch and the start and end of the CSV file being formed (UTC
// seconds; end 0 is not known).
struct AM_ScanState {
    bool batch = false;
    std::string batchName;
    u32 start = 0;
    u32 end = 0;
};

class AM_History {
public:
    // Reads records 256, 258 and 259 from the start of the file; READ_OK or the failure.
    int readHeader(int fd, u64 byteLimit);
    const AM_HistoryHeader& header() const { return header_; }
    u64 afterHeader() const { return afterHeader_; }

    // Back to the offset with the sample state cleared; start is the header's start time.
    void startPass(u64 offset, AM_ScanState* s);
    // One record: its identifier in *id; READ_OK, HISTORY_EOF (end of the file or the limit) or a
    // failure. Samples and messages are decoded in sweep 1 only.
    int scanRecord(int sweep, i32* id, AM_ScanState* s);
    bool pointHeadersDone() const { return headersLeft_ == 0; }

    // The last sample: its time and each value (a min/max point has two, the first the maximum).
    u32 sampleTime(u16* ms) const { return header_.ticksToUtc(header_.startTicks + state_.lastSampleTime, ms); }
    f64 value(std::size_t valueIndex) const { return state_.value(layout_, valueIndex); }
    u8 status(std::size_t valueIndex) const { return state_.statuses[valueIndex] & 0x0F; }
    // The last message.
    u32 messageTime(u16* ms) const { return header_.ticksToUtc(header_.startTicks + messageTicks_, ms); }
    const std::string& messageText() const { return message_; }
    u32 latestTime() const;

private:
    int readGenericChannelHeader(u16 id, history::UhhReader& r);
    int readBody(int sweep, u16 id, history::UhhReader& r, AM_ScanState* s);

    AM_HistoryStream stream_;
    AM_HistoryHeader header_;
    u64 afterHeader_ = 0;
    std::size_t headersLeft_ = 0;
    history::UhhLayout layout_;
    history::UhhGroupState state_;
    bool referenceSeen_ = false, sampleSeen_ = false, messageSeen_ = false;
    f64 messageTicks_ = 0;
    std::string message_;
    std::vector<u8> raw_;
};
