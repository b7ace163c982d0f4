// The file decoder on files of the codec's file encoder: every sample forwards and backwards,
// damaged, cut and hostile files, a growing file, and messages with their filter.
#include <functional>

#include "uhh_reader_fixture.h"

using namespace history;
using namespace historytest;

namespace {

// Puts history files on a fake volume, refreshes the group over them and steps a walker through,
// comparing each delivered sample or message with what the builder wrote. A step overwrites the
// walker's item, so the tests read or copy the item before stepping again. For damage, the helpers
// locate records by decoding good bytes, then overwrite, cut or rewrite one, and damages() pairs
// each result with the slice state and walk end it must give. Loops over several files rebuild the
// volume, the builder and the history per pass, so nothing of one pass reaches the next.
struct RecordAt {
    u16 id;
    u64 offset, end;
};

// The decoder's valid end, read right after a record, is that record's end, checksum included. The
// list stops at the first record the decoder refuses, so for a damaged file it holds just the
// records before the damage.
std::vector<RecordAt> recordsOf(const std::vector<u8>& bytes) {
    std::vector<RecordAt> out;
    UhhFileDecoder d(bytes);
    UhhRecord r;
    while (d.next(&r) == HistError::Ok) out.push_back({r.id, r.offset, d.validEnd()});
    return out;
}

// Searches from the back and throws when the id is absent, so a case whose file lacks the record
// fails at once instead of editing at a made-up offset.
RecordAt lastOf(const std::vector<RecordAt>& records, u16 id) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->id == id) return *it;
    }
    throw std::runtime_error("no such record");
}

// A record's raw bytes before its checksum, with a new checksum appended.
std::vector<u8> withChecksum(std::vector<u8> raw) {
    // The sum starts at 43 and wraps at a byte. It runs over the raw bytes as stored, with the id
    // and any escape bytes in them, so call this only after the last edit.
    u8 sum = 43;
    for (u8 b : raw) sum = static_cast<u8>(sum + b);
    // FE begins an escape, so a sum of FE or FF can't be stored plainly. It becomes FE followed by
    // the sum less 2: bytes adding up to 0xD4 give 43 + 0xD4 = 0xFF, stored as FE FD.
    if (sum >= 0xFE) {
        raw.push_back(0xFE);
        raw.push_back(static_cast<u8>(sum - 2));
    } else {
        raw.push_back(sum);
    }
    return raw;
}

// The file up to and including `rec`, which `edit` rewrites (id and fields, raw) before it gets a
// fresh checksum: damage that only a reader's own checks can find.
std::vector<u8> editLast(const std::vector<u8>& file, const RecordAt& rec,
                         const std::function<void(std::vector<u8>&)>& edit) {
    std::vector<u8> raw(file.begin() + static_cast<long>(rec.offset), file.begin() + static_cast<long>(rec.end));
    raw.pop_back();
    if (raw.size() >= 2 && raw[raw.size() - 2] == 0xFE) raw.pop_back();  // an escaped checksum
    edit(raw);
    // Only the bytes before the record are taken over. Whatever followed it, an end record
    // included, is gone, so the result is an open file whose last record is the edited one.
    std::vector<u8> out(file.begin(), file.begin() + static_cast<long>(rec.offset));
    const auto tail = withChecksum(raw);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

class UhhFileWalkerTest : public UhhReaderTest {};

// Reads the same 60 samples from a file with its end record and from one without. Both walks must
// stop with EndOfData, but the slice is Complete in the first case and only Readable in the
// second.
TEST_F(UhhFileWalkerTest, ForwardWalkReadsEverySampleOfEndedAndOpenFiles) {
    for (bool terminated : {true, false}) {
        SCOPED_TRACE(terminated ? "ended" : "open");
        volume = std::make_shared<FakeVolume>();
        // The device table is cleared before the new volume is added under the same path, and the
        // old history is dropped so that the refresh below starts from nothing.
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<HistoryBuilder>(volume);
        hist.reset();
        FileSpec spec{.sequence = 5, .samples = 60, .terminated = terminated};
        builder->put(spec);
        ASSERT_TRUE(group().refresh());
        const UhhSlice* slice = group().firstSlice();
        EXPECT_EQ(slice->state, terminated ? UhhSliceState::Complete : UhhSliceState::Readable);
        EXPECT_EQ(slice->start, spec.start);
        EXPECT_EQ(group().segments().front().header->numPoints(), builder->points().size());
        UhhDataItem item;
        UhhWalker w(&group(), &item, false);
        UhhStatus stop{};
        const auto samples = walkForward(w, item, &stop);
        EXPECT_EQ(stop, UhhStatus::EndOfData);
        ASSERT_EQ(samples.size(), 60u);
        for (long k = 0; k < 60; ++k) {
            EXPECT_EQ(samples[k].time, spec.start + k * spec.interval) << k;
            EXPECT_EQ(samples[k].values, expected(k)) << k;
            // Status 2 is due at samples 3, 10, 17 and so on, and 0 at the others, so a status
            // that sticks from one sample to the next shows up here.
            EXPECT_EQ(samples[k].statuses[0], k % 7 == 3 ? 2 : 0) << k;
        }
        // The item still holds the last sample read. For sample 59 the remainder is 4, so the bit
        // must be clear.
        EXPECT_EQ(item.points[0].bits[0], 59 % 5 == 1);
        if (!terminated)
            EXPECT_EQ(slice->end, spec.start + 59 * spec.interval) << "an open file ends at its last record";
    }
}

// One walker is kept through the whole test, across a refresh that finds its file longer. It goes
// from sample 30 back to 18, forward to 30 again after the growth, and then on to 69.
TEST_F(UhhFileWalkerTest, BackwardThenForwardRestoresTheValuesWhileTheFileGrows) {
    FileSpec spec{.sequence = 1, .samples = 40, .terminated = false};
    builder->put(spec);
    ASSERT_TRUE(group().refresh());
    UhhDataItem item;
    UhhWalker w(&group(), &item, false);
    int crossed = 0;
    ASSERT_EQ(w.setTix(&crossed, spec.start + 30 * spec.interval), UhhStatus::Ok);
    // A copy is needed, since the steps below change the item; it is compared again once the
    // walker has returned.
    const WalkedSample at30 = current(item);
    EXPECT_EQ(at30.values, expected(30));
    ENUM_UhhWalkCode code{};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(w.prevDataRecord(&code, 0, false), UhhStatus::Ok);
        ASSERT_EQ(code, UHH_WALK_RECORD);
    }
    EXPECT_EQ(current(item).values, expected(30 - 12)) << "each backward step restores the sample before";
    // The file grows while the walker stands in it.
    spec.samples = 70;
    // The same sequence number and start are used with 70 samples in place of 40, so this is the
    // same file with more data and not a second one.
    builder->put(spec);
    ASSERT_TRUE(group().refresh());
    for (int i = 0; i < 12; ++i) ASSERT_EQ(w.nextDataRecord(&code, kUhhNoLimit), UhhStatus::Ok);
    EXPECT_EQ(current(item).values, at30.values);
    EXPECT_EQ(current(item).time, at30.time);
    // The walker stands on sample 30, and k is raised before each comparison, so the first sample
    // checked is 31 and k ends as the number of the last one read.
    long k = 30;
    UhhStatus st = UhhStatus::Ok;
    // The status is kept outside the loop because the way the walk ended is checked after it.
    while ((st = w.nextDataRecord(&code, kUhhNoLimit)) == UhhStatus::Ok) {
        ++k;
        EXPECT_EQ(current(item).values, expected(k));
    }
    EXPECT_EQ(st, UhhStatus::EndOfData);
    EXPECT_EQ(k, 69) << "the grown part is read to its last record";
    // A peek backwards reports the sample without reading it.
    ASSERT_EQ(w.prevDataRecord(&code, 0, true), UhhStatus::Ok);
    EXPECT_EQ(code, UHH_WALK_AHEAD);
    EXPECT_EQ(current(item).values, expected(69));
}

// One row of the damage table. The test builds the good file with or without an end record as the
// row says, applies the function and checks the three expected results.
struct Damage {
    const char* name;
    // Makes the damaged file from a good one; ended tells whether the good one has its end record.
    std::function<std::vector<u8>(const std::vector<u8>&)> damage;
    bool ended;
    UhhSliceState state;  // after the refresh
    UhhStatus stop;       // how a forward walk with messages ends
    long samplesBefore;   // samples delivered before it; -1: every sample before the last reference
};

// The helper lambdas return functions that run long after the helpers have returned, so these
// capture their arguments by value. Capturing by reference would leave them with dead parameters.
std::vector<Damage> damages() {
    // Writes over the nth record of an id, counted from 0, starting behind its id byte. The length
    // of the file and the old checksum stay. With nth 20 the samples 0 to 19 come before the
    // damage, hence the 20 in the rows using it.
    auto overwrite = [](u16 id, int nth, std::vector<u8> bytes) {
        return [=](const std::vector<u8>& f) {
            std::vector<u8> out = f;
            int seen = 0;
            for (const auto& r : recordsOf(f)) {
                // The counter is raised only for records of the wanted id, because the second
                // condition isn't evaluated for the others.
                if (r.id == id && seen++ == nth) {
                    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(r.offset) + 1);
                    break;
                }
            }
            return out;
        };
    };
    // Drops the last two bytes of the last such record and everything behind it, so the file ends
    // in an incomplete record. Cutting sample 59 leaves 59 samples, 0 to 58.
    auto cutInside = [](u16 id) {
        return [=](const std::vector<u8>& f) {
            const RecordAt r = lastOf(recordsOf(f), id);
            return std::vector<u8>(f.begin(), f.begin() + static_cast<long>(r.end) - 2);
        };
    };
    // Replaces the back distance of the last reference record, a number of variable length that
    // begins at the third byte. The checksum is made new, so the distance itself has to be
    // refused.
    auto editRef = [](u32 back) {
        return [=](const std::vector<u8>& f) {
            return editLast(f, lastOf(recordsOf(f), UHH_REC_REF_DATA), [&](std::vector<u8>& raw) {
                // Steps over bytes with the top bit set; i ends on the last byte of the old
                // number, which is why the erase below runs to i + 1.
                std::size_t i = 2;
                while (raw[i] & 0x80) ++i;
                std::vector<u8> flex;
                // Seven bits go into each byte, lowest first, with the top bit meaning that more
                // follow. 0 becomes the single byte 00, and 0xFFFFFFF becomes FF FF FF 7F: three
                // bytes from the loop and one from the line after it.
                for (u32 v = back; v >= 0x80; v >>= 7) flex.push_back(static_cast<u8>(0x80 | (v & 0x7F)));
                flex.push_back(static_cast<u8>(back >> (7 * flex.size())));
                raw.erase(raw.begin() + 2, raw.begin() + static_cast<long>(i) + 1);
                raw.insert(raw.begin() + 2, flex.begin(), flex.end());
            });
        };
    };
    return {
        {"FE FE in a sample", overwrite(UHH_REC_SAMPLE, 20, {0xFE, 0xFE}), true, UhhSliceState::Complete,
         UhhStatus::Corrupt, 20},
        {"FE FF in a sample", overwrite(UHH_REC_SAMPLE, 20, {0xFE, 0xFF}), true, UhhSliceState::Complete,
         UhhStatus::Corrupt, 20},
        {"a bad checksum inside", overwrite(UHH_REC_SAMPLE, 20, {0x11, 0x22, 0x33}), true, UhhSliceState::Complete,
         UhhStatus::Corrupt, 20},
        {"a cut last sample", cutInside(UHH_REC_SAMPLE), false, UhhSliceState::Readable, UhhStatus::EndOfData, 59},
        // Its bytes all there, its last one half written when the power went: the data end before it.
        {"a last sample with a wrong checksum",
         [](const std::vector<u8>& f) {
             const RecordAt r = lastOf(recordsOf(f), UHH_REC_SAMPLE);
             // Cutting at the end of the sample removes the message and all else behind it, which
             // makes the sample with the bad check byte the last thing in the file.
             std::vector<u8> out(f.begin(), f.begin() + static_cast<long>(r.end));
             out.back() ^= 0x01;  // a plain check byte stays below FE, an escaped one FC or FD
             return out;
         },
         false, UhhSliceState::Readable, UhhStatus::EndOfData, 59},
        {"a cut last reference record", cutInside(UHH_REC_REF_DATA), false, UhhSliceState::Readable,
         UhhStatus::EndOfData, -1},
        {"no reference record",
         [](const std::vector<u8>& f) {
             const RecordAt r = lastOf(recordsOf(f), UHH_REC_REF_DATA);
             const auto first = recordsOf(f);
             for (const auto& x : first) {
                 // Cuts three bytes into the first reference record, so no complete one is left
                 // and the slice counts as Empty.
                 if (x.id == UHH_REC_REF_DATA)
                     return std::vector<u8>(f.begin(), f.begin() + static_cast<long>(x.offset) + 3);
             }
             return std::vector<u8>(f.begin(), f.begin() + static_cast<long>(r.offset));
         },
         false, UhhSliceState::Empty, UhhStatus::NoHistory, 0},
        {"a zero back distance", editRef(0), false, UhhSliceState::Corrupt, UhhStatus::NoHistory, 0},
        {"a back distance before the file", editRef(0xFFFFFFF), false, UhhSliceState::Corrupt, UhhStatus::NoHistory, 0},
        {"a byte count above the width",
         [](const std::vector<u8>& f) {
             return editLast(f, lastOf(recordsOf(f), UHH_REC_SAMPLE), [](std::vector<u8>& raw) {
                 // Puts 4 into bits 4 to 6 and keeps the other bits: 0x31 would become 0x41. The
                 // checksum is valid, so the refresh still finds the file Readable and the walk is
                 // what meets the fault.
                 raw[1] = static_cast<u8>((raw[1] & 0x8F) | 0x40);  // value 1 is stored in 3 bytes
             });
         },
         false, UhhSliceState::Readable, UhhStatus::Corrupt, 59},
        {"a message longer than its record",
         [](const std::vector<u8>& f) {
             return editLast(f, lastOf(recordsOf(f), UHH_REC_MESSAGE), [](std::vector<u8>& raw) {
                 std::size_t i = 2;
                 while (raw[i] & 0x80) ++i;
                 // The byte after the variable-length number is the body's length. 127 reaches far
                 // past the record's end. The message follows sample 59, so all 60 samples are
                 // delivered first.
                 raw[i + 1] = 0x7F;  // the body is 10 bytes
             });
         },
         false, UhhSliceState::Readable, UhhStatus::Corrupt, 60},
        {"not a history file", [](const std::vector<u8>&) { return std::vector<u8>{0xFE, 0x00, 'U', 'H', 'X', 0, 1}; },
         true, UhhSliceState::Corrupt, UhhStatus::NoHistory, 0},
    };
}

// Each row must give its slice state on refresh and its stop on a forward walk, and the samples
// before the damage must still come out unchanged.
TEST_F(UhhFileWalkerTest, DamagedFilesEndTheirDataWithoutHarm) {
    for (const auto& d : damages()) {
        SCOPED_TRACE(d.name);
        volume = std::make_shared<FakeVolume>();
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<HistoryBuilder>(volume);
        hist.reset();
        FileSpec spec{.sequence = 9, .samples = 60, .terminated = d.ended, .messages = {{59, 8}}};
        const auto good = builder->build(spec);
        const auto bad = d.damage(good);
        builder->putBytes(spec.sequence, bad);
        // The result isn't asserted, because several rows leave no usable history. What is
        // required instead is that the file still has a slice, with the state of the row.
        group().refresh();
        ASSERT_NE(group().firstSlice(), nullptr);
        EXPECT_EQ(group().firstSlice()->state, d.state);
        UhhDataItem item;
        UhhWalker w(&group(), &item, true);
        UhhStatus stop{};
        const auto samples = walkForward(w, item, &stop);
        EXPECT_EQ(stop, d.stop);
        long before = d.samplesBefore;
        // The number of samples before the last reference record depends on where the encoder
        // places these records, so it is counted from the bytes.
        if (before < 0) {
            const auto records = recordsOf(bad);
            // Taken from the good file, since in the cut one the last complete reference record
            // would be an earlier one.
            const u64 lastRef = lastOf(recordsOf(good), UHH_REC_REF_DATA).offset;
            before = 0;
            for (const auto& r : records) before += r.id == UHH_REC_SAMPLE && r.offset < lastRef;
        }
        ASSERT_EQ(static_cast<long>(samples.size()), before);
        for (long k = 0; k < before; ++k) EXPECT_EQ(samples[k].values, expected(k)) << k;
    }
}

// The pairs in the spec are the sample a message follows and its category. Byte 5 of a body
// carries that sample number, which is how the messages are told apart below.
TEST_F(UhhFileWalkerTest, MessagesAreFilteredInDataAndMessageWalks) {
    FileSpec spec{.sequence = 3, .samples = 30, .messages = {{2, 8}, {10, 2}, {11, 32}, {20, 8}}};
    builder->put(spec);
    ASSERT_TRUE(group().refresh());
    UhhDataItem item;
    UhhWalker data(&group(), &item, true);
    // The filter is a mask of categories to let through: 8 | 32 passes the messages at samples 2,
    // 11 and 20 and holds back category 2 at sample 10.
    data.setMessageFilter(8 | 32);
    f64 t = 0;
    ASSERT_EQ(data.setTixEarliest(&t), UhhStatus::Ok);
    std::vector<u8> seen;
    ENUM_UhhWalkCode code{};
    while (data.nextDataRecord(&code, kUhhNoLimit) == UhhStatus::Ok) {
        for (const auto& m : item.messages) seen.push_back(m[5]);
    }
    EXPECT_EQ(seen, (std::vector<u8>{2, 11, 20})) << "the category 2 message is filtered out";

    UhhMessageItem message;
    UhhWalker messages(&group(), &message);
    // This mask leaves out category 32, so the message at sample 11 must be missing from the
    // backward walk.
    messages.setMessageFilter(8 | 2);
    ASSERT_EQ(messages.setTixLatest(&t), UhhStatus::Ok);
    std::vector<std::pair<u8, i32>> back;
    UhhStatus st = UhhStatus::Ok;
    // Ok is also returned for a stop at the limit, so the code has to be tested as well as the
    // status.
    while ((st = messages.prevMsgRecord(&code, 0)) == UhhStatus::Ok && code != UHH_WALK_LIMIT) {
        if (code == UHH_WALK_MESSAGE) back.emplace_back(message.body[5], message.category);
    }
    EXPECT_EQ(st, UhhStatus::Unreadable) << "the walk runs out at the history's start";
    EXPECT_EQ(back, (std::vector<std::pair<u8, i32>>{{20, 8}, {10, 2}, {2, 8}}));
}

}  // namespace
