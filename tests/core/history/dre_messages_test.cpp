// Recording messages: bounded texts, batch data packed and unpacked within the message length,
// group messages kept as they stand, and what the queue puts in place of a message that does not fit.
#include <gtest/gtest.h>

#include <cstring>

#include "exchange/exchange.h"
#include "history/dre_header_set.h"
#include "history/dre_messages.h"
#include "kernel/clock.h"
#include "queues/broadcast_queue.h"
#include "strings/unicode.h"

namespace {

// One unit more than the text has characters leaves room for the terminator.
std::vector<char16be> wide(const std::string& s) {
    std::vector<char16be> out(s.size() + 1);
    unicode_fromAscii(out.data(), s.c_str());
    return out;
}

// Stops at the first zero or at the end of the vector, so a field without a terminator is not read
// past. The cast keeps the low byte, so this suits ASCII texts alone.
std::string narrow(const std::vector<char16be>& t) {
    std::string s;
    for (std::size_t i = 0; i < t.size() && t[i] != 0; ++i) s.push_back(static_cast<char>(static_cast<u16>(t[i])));
    return s;
}

TEST(DreMessages, TextsAreCutWithATerminator) {
    struct Case {
        const char* source;
        // The length in units counts the terminator: 9 units hold "12345678" whole, while
        // "123456789" loses its last character.
        std::size_t units;
        std::string expected;
    } cases[] = {{"Boiler", 9, "Boiler"}, {"12345678", 9, "12345678"}, {"123456789", 9, "12345678"}, {"", 6, ""}};
    for (const auto& c : cases) {
        // One unit more than the field, all set to 0xAAAA: the extra unit shows an overrun, and
        // the fill shows which units the copy really wrote.
        std::vector<char16be> field(c.units + 1, 0xAAAA);
        const auto src = wide(c.source);
        dreCopyText(field.data(), c.units, src.data());
        EXPECT_EQ(narrow(field), c.expected) << c.source;
        // For "Boiler" the terminator belongs at unit 6, yet unit 8 must be zero too, so a short
        // text may not leave old contents in the field's last unit.
        EXPECT_EQ(field[c.units - 1], 0) << c.source;
        EXPECT_EQ(field[c.units], 0xAAAA) << c.source << ": nothing written past the field";
    }
    char16be field[4];
    // A null source gives an empty text and is not read.
    dreCopyText(field, 4, nullptr);
    EXPECT_EQ(field[0], 0);
}

TEST(DreMessages, BatchDataPackAndUnpack) {
    struct Case {
        const char* name;
        std::size_t fields;
        std::size_t textLength;
        // A field with 20-character texts takes 84 bytes: a name and a value of 21 units each, 2
        // bytes a unit. Room for three such fields and 10 bytes therefore keeps three, as the
        // fourth is left out whole and not cut.
        std::size_t room;
        std::size_t expectedFields;
    } cases[] = {
        {"no fields", 0, 0, kDreBatchDataCopy, 0},
        {"ten fields of maximum texts", 10, 40, kDreBatchDataCopy, 10},
        {"eleven fields: ten kept", 11, 5, kDreBatchDataCopy, 10},
        {"room for three fields", 10, 20, kDreBatchTextsOffset + 3 * 84 + 10, 3},
    };
    for (const auto& c : cases) {
        DreBatch in;
        in.startTime = 123456.0;
        in.timeSegment = -7;
        in.fileByName = 1;
        in.name = wide("A batch name far longer than twenty");
        for (std::size_t f = 0; f < c.fields; ++f) {
            // Each field gets its own letter, lower case for names and upper case for values, so a
            // swapped or shifted text fails the comparison.
            in.fieldNames.push_back(wide(std::string(c.textLength, static_cast<char>('a' + f))));
            in.fieldValues.push_back(wide(std::string(c.textLength, static_cast<char>('A' + f))));
        }
        std::vector<u8> buffer(c.room);
        const std::size_t used = dreBatchPack(in, buffer);
        // The fixed part is written even when there are no fields.
        ASSERT_GE(used, kDreBatchTextsOffset) << c.name;
        EXPECT_LE(used, c.room) << c.name;
        DreBatch out;
        // Unpacking gets just the bytes that packing reported, so that count must cover the last
        // text's terminator.
        ASSERT_TRUE(dreBatchUnpack(std::span<const u8>(buffer.data(), used), &out)) << c.name;
        EXPECT_EQ(out.startTime, in.startTime);
        EXPECT_EQ(out.timeSegment, -7);
        EXPECT_EQ(out.fileByName, 1);
        // The batch name is cut to 20 characters without failing the pack.
        EXPECT_EQ(narrow(out.name), "A batch name far lon") << c.name;
        ASSERT_EQ(out.fieldNames.size(), c.expectedFields) << c.name;
        for (std::size_t f = 0; f < c.expectedFields; ++f) {
            // The fields kept are the first ones, in their order; those that found no room are
            // dropped from the end.
            EXPECT_EQ(narrow(out.fieldNames[f]), narrow(in.fieldNames[f])) << c.name;
            EXPECT_EQ(narrow(out.fieldValues[f]), narrow(in.fieldValues[f])) << c.name;
        }
        // Every shorter message is refused once it cuts into a text.
        for (std::size_t cut = 0; cut < used && c.expectedFields > 0; ++cut)
            EXPECT_FALSE(dreBatchUnpack(std::span<const u8>(buffer.data(), cut), &out)) << c.name << " cut " << cut;
    }
}

TEST(DreMessages, UnpackRefusesAFieldCountAboveTen) {
    // Eleven pairs of empty texts would need 44 bytes at 2 bytes a text, so the 100 bytes here
    // suffice and the refusal has to come from the count.
    std::vector<u8> buffer(kDreBatchTextsOffset + 100, 0);
    buffer[offsetof(DRE_MSG_BATCH_DATA_T, fieldCount)] = 11;
    DreBatch out;
    EXPECT_FALSE(dreBatchUnpack(buffer, &out));
}

TEST(DreMessages, GroupMessageBytesStayBigEndianAndOpaque) {
    {
        const std::vector<u8> groupMessage = {0, 0, 0, 0x80, 0, 1, 0x42, 0x78, 0, 0, 0, 0, 0, 0, 0, 4, 0, 'H', 0, 0};
        u32 category = 0;
        std::span<const u8> body;
        ASSERT_TRUE(dreMessageSplit(groupMessage, &category, &body));
        // The first four bytes, 0 0 0 0x80, are the category, high byte first: 128. The 16 bytes
        // after them are the body, passed on without any swapping.
        EXPECT_EQ(category, 128u);
        EXPECT_EQ(std::vector<u8>(body.begin(), body.end()),
                  std::vector<u8>(groupMessage.begin() + 4, groupMessage.end()));
        // Three bytes cannot hold the category, so the split answers false.
        EXPECT_FALSE(dreMessageSplit(std::span<const u8>(groupMessage.data(), 3), &category, &body));
    }
}

TEST(DreMessages, MessageLengths) {
    // These lengths are fixed numbers on purpose: a change to a message's layout or padding shows
    // here. A group message of 424 bytes, for example, takes 455 in the queue.
    EXPECT_EQ(dreSampleLength(3), 64u);
    EXPECT_EQ(dreAlarmsLength(12), 35u);
    EXPECT_EQ(dreMessageLength(424), 455u);
    EXPECT_EQ(sizeof(DRE_MSG_RECSTATUS_T), 32u);
    EXPECT_EQ(sizeof(DRE_MSG_BATCH_STOP_T), 64u);
}

TEST(DreMessages, GenerationProtocol) {
    DreGenerationCheck check;
    u16 headerSet = 5;
    int applied = 0;
    // Stands in for applying the header set and answers the generation the set has at that moment.
    // It captures by reference, so the later assignments to headerSet take effect.
    auto apply = [&] {
        ++applied;
        return headerSet;
    };
    EXPECT_EQ(check.check(5, apply), DreGenerationCheck::Verdict::Handle);
    EXPECT_EQ(check.check(5, apply), DreGenerationCheck::Verdict::Handle);
    // The first check has no applied generation to match and calls apply; the second finds 5
    // applied already and must not apply it again.
    EXPECT_EQ(applied, 1);
    headerSet = 6;  // the engine rebuilt the header set
    EXPECT_EQ(check.check(6, apply), DreGenerationCheck::Verdict::Handle);
    EXPECT_EQ(applied, 2);
    // A sample made before a rebuild the task has applied already: dropped, one lost-data record.
    headerSet = 7;
    EXPECT_EQ(check.check(7, apply), DreGenerationCheck::Verdict::Handle);
    EXPECT_EQ(check.check(6, apply), DreGenerationCheck::Verdict::Drop);
    // The dropped sample of generation 6 does not take the check back; it stays at 7, so current
    // messages are still handled.
    EXPECT_EQ(check.generation(), 7);
}

class DreQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        // The size of 120 is chosen to be too small for the messages in the cases below, yet
        // enough for one 32-byte record status.
        ASSERT_EQ(create_queue(120, &handle, 0, 1), QUEUE_OK);
        handle.queue = extract_queue_id(&handle);
        ASSERT_EQ(task_attach_to_read_queue(&handle, 2), QUEUE_OK);
    }
    void TearDown() override {
        task_detach_queue(&handle, 2);
        delete_queue(&handle, 1);
        kernel::clockShutdown();
    }
    std::vector<u8> read() {
        std::vector<u8> buffer(0x1000);
        // Starts at zero and sets the size of the result, so a read that delivers nothing gives an
        // empty vector, which is what the cases without a replacement compare with.
        u16 got = 0;
        EXPECT_EQ(read_q(handle.queue, buffer.data(), 0x1000, &got, 2), QUEUE_OK);
        buffer.resize(got);
        return buffer;
    }
    QueueHandle handle{"DRQT", nullptr};
};

TEST_F(DreQueueTest, WhatTakesThePlaceOfAMessageThatDoesNotFit) {
    struct Case {
        const char* name;
        u8 type;
        std::size_t length;
        std::vector<u8> replacement;
    } cases[] = {
        {"sample", DRE_MSG_SAMPLE, dreSampleLength(10), {DRE_MSG_LOST_DATA}},
        {"alarms", DRE_MSG_ALARMS, dreAlarmsLength(200), {DRE_MSG_LOST_DATA}},
        {"group message", DRE_MSG_MESSAGE, dreMessageLength(300), {DRE_MSG_LOST_DATA}},
        {"record status", DRE_MSG_RECSTATUS, 200, {}},
        {"batch stop", DRE_MSG_BATCH_STOP, 200, {}},
    };
    for (const auto& c : cases) {
        std::vector<u8> message(c.length, 0);
        message[0] = c.type;
        // The writer gets QUEUE_OVERFLOW in every case, also when a one-byte lost-data message
        // went in instead. Record status and batch stop leave nothing behind.
        EXPECT_EQ(dreWriteMessage(handle.queue, message, 9), QUEUE_OVERFLOW) << c.name;
        // The read also empties the queue, so each case starts with the full room.
        EXPECT_EQ(read(), c.replacement) << c.name;
    }
    DRE_MSG_RECSTATUS_T status{};
    status.hdr.type = DRE_MSG_RECSTATUS;
    status.status = 3;
    EXPECT_EQ(
        dreWriteMessage(handle.queue, std::span<const u8>(reinterpret_cast<const u8*>(&status), sizeof status), 9),
        QUEUE_OK);
    EXPECT_EQ(read().size(), sizeof status);
}

TEST(DreHeaderSet, RecordsFromTheHeaderSet) {
    DRE_INST_HDR_T set(250);
    EXPECT_EQ(set.pointSlots, 762);
    EXPECT_EQ(set.groupPoints.size(), 30u * 762u);
    DRE_PT_HDR_T p;
    p.type = 2;
    p.storedBytes = 3;
    p.scale[0].scaleType = 2;
    p.alarmTypes[0] = 6;
    p.alarmTypes[1] = 8;
    const auto d = wide("A very long descriptor of more than thirty characters");
    dreCopyText(p.descriptor, 31, d.data());
    const auto r = history::drePointRecord(p, true);
    EXPECT_EQ(r.type, 2);
    // The byte is not the plain count: the 3 stored bytes are in the low bits, with 0x40 set as
    // well.
    EXPECT_EQ(r.storage.byte(), 0x43);
    // The record numbers scale types one higher than the header set here: 2 becomes 3.
    EXPECT_EQ(r.scale[0].scaleType, 3);
    // The 31 units of the descriptor hold 30 characters and a terminator, and the record's string
    // leaves the terminator out.
    EXPECT_EQ(r.descriptor.size(), 30u);
    EXPECT_EQ(r.alarmTypes, (std::vector<u8>{6, 8}));

    DRE_BATCH_HDR_T b;
    DreBatch batch;
    batch.startTime = 99;
    batch.name = wide("Lot");
    batch.fieldNames = {wide("F")};
    batch.fieldValues = {wide("V")};
    b.data.resize(kDreBatchDataCopy);
    // The buffer first gets its full size because packing writes into it; the pack runs before
    // this resize, which then cuts the data to the bytes used.
    b.data.resize(dreBatchPack(batch, b.data));
    history::UhhBatchHeader h;
    ASSERT_TRUE(history::dreBatchRecord(b, 1, &h));
    EXPECT_EQ(h.start, 99);
    EXPECT_EQ(h.name, u"Lot");
    EXPECT_EQ(h.fields.values, (std::vector<std::u16string>{u"V"}));
}

}  // namespace
