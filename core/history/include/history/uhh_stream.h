#pragma once
// The byte level of the .uhh format: metabyte escaping, the record checksum and the field
// encodings, for writing (UhhEncoder) and reading (UhhReader). Every multi-byte field is big-endian.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "history/hist_error.h"

enum ENUM_UhhRecordId : u16 {
    UHH_REC_FILE_HDR = 256,
    UHH_REC_FILE_END = 257,
    UHH_REC_HIST_HDR = 258,
    UHH_REC_SEG_HDR = 259,
    UHH_REC_PT_HDR = 260,  // + the point's type code 0..3
    UHH_REC_INTERVAL_INC = 272,
    UHH_REC_INTERVAL_DEC = 273,
    UHH_REC_REF_DATA = 274,
    UHH_REC_ALM_STAT = 275,
    UHH_REC_ALM_CHANGE = 276,  // + (old state XOR new state) 1..3
    UHH_REC_MESSAGE = 280,
    UHH_REC_LOST_DATA = 281,
    UHH_REC_BATCH_START = 282,
    UHH_REC_BATCH_STOP = 283,
    UHH_REC_BATCH_HDR = 284,
    UHH_REC_MESSAGE_REF = 285,
    UHH_REC_SAMPLE = 508,
};

namespace history {

// True for the identifiers a file may hold.
bool uhhRecordIdValid(u16 id);

// Appends records to a byte buffer. offset() counts raw bytes (escapes included) from the start of
// the file, so back distances between records can be taken from it.
class UhhEncoder {
public:
    explicit UhhEncoder(std::vector<u8>& out, u64 startOffset = 0) : out_(out), base_(startOffset - out.size()) {}

    u64 offset() const { return base_ + out_.size(); }

    void begin(u16 id);  // identifier; starts the checksum
    void end();          // the checksum byte
    void byte(u8 v);
    void u16be(u16 v);
    void sint32(i32 v);
    void flexInt(u32 v);
    // t + 0.5 truncated; a negative time is written 0 (durations never go below 0).
    void ticks(f64 t);
    void float32(f32 v);
    void float64(f64 v);
    // The first n bytes (1..width) of a big-endian float32 or float64 image.
    void leadingBytes(const u8* image, u8 n);
    void text(std::u16string_view s);
    void text8(std::string_view s);  // 8-bit characters widened
    void bytes(std::span<const u8> b);

private:
    void raw(u8 b) {
        out_.push_back(b);
        sum_ = static_cast<u8>(sum_ + b);
    }

    std::vector<u8>& out_;
    u64 base_;
    u8 sum_ = 0;
};

// Reads metabytes and fields from a byte span. Every read answers false once the data ran out or
// broke; status() then says why. Nothing is read past the span.
class UhhReader {
public:
    explicit UhhReader(std::span<const u8> data, u64 startOffset = 0) : data_(data), base_(startOffset) {}

    u64 offset() const { return base_ + pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    HistError status() const { return status_; }

    // The next record's identifier; End when the data ended exactly here.
    HistError begin(u16* id);
    // Reads and checks the checksum.
    HistError end();

    bool byte(u8* v);
    bool u16be(u16* v);
    bool sint32(i32* v);
    bool flexInt(u32* v);
    bool ticks(f64* v);
    bool float32(f32* v);
    bool float64(f64* v);
    bool leadingBytes(u8* image, u8 n);  // rest of the image left as it is
    bool text(std::u16string* s);
    bool bytes(std::vector<u8>* out, std::size_t n);

private:
    // One data byte (escapes undone); an identifier inside a record is BadRecord.
    bool data(u8* v);
    bool fail(HistError e) {
        if (status_ == HistError::Ok) status_ = e;
        return false;
    }
    HistError failed(HistError e) {
        fail(e);
        return status_;
    }

    std::span<const u8> data_;
    u64 base_;
    std::size_t pos_ = 0;
    u8 sum_ = 0;
    HistError status_ = HistError::Ok;
};

}  // namespace history
