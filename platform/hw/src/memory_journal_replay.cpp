// The replay of the journal's batches, the search for a later batch that proves a loss, and the
// replay as a whole. The tail's records and the version 1 journal are read in
// memory_journal_tail_replay.cpp.
#include <algorithm>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "base/be.h"
#include "base/crc.h"
#include "memory_journal_decode.h"
#include "memory_journal_replay.h"

namespace hw::journal {
namespace {

using namespace detail;

constexpr std::uint32_t kPieceBytes = 256u << 10;

// A batch head that checks out and names this epoch's salt.
struct BatchHead {
    std::uint32_t sequence = 0;
    std::uint32_t place = 0;
    std::uint32_t stored = 0;
    std::uint32_t plain = 0;
    std::uint32_t payloadCrc = 0;
};
std::optional<BatchHead> batchHead(const std::uint8_t* h, const Header& header) {
    if (load_be<std::uint32_t>(h) != kBatchMagic || load_be<std::uint32_t>(h + 32) != crcOf(h, 32) ||
        load_be<std::uint64_t>(h + 8) != header.salt)
        return std::nullopt;
    return BatchHead{load_be<std::uint32_t>(h + 4), load_be<std::uint32_t>(h + 16), load_be<std::uint32_t>(h + 20),
                     load_be<std::uint32_t>(h + 24), load_be<std::uint32_t>(h + 28)};
}

// A batch payload's plain bytes, piece by piece: read as stored, or inflated as they come, so that
// no length a head claims is ever allocated.
class PlainStream {
public:
    PlainStream(const Source& file, std::uint64_t at, std::uint32_t stored, bool packed)
        : file_(file), at_(at), left_(stored), packed_(packed) {}
    ~PlainStream() {
        if (started_) inflateEnd(&z_);
    }
    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;

    // The next piece into out; 0 at the end; nullopt when the payload does not read or inflate.
    std::optional<std::uint32_t> next(std::uint8_t* out, std::uint32_t capacity) {
        if (!packed_) {
            const std::uint32_t n = std::min(left_, capacity);
            if (n > 0 && !file_.read(at_, out, n)) return std::nullopt;
            at_ += n;
            left_ -= n;
            return n;
        }
        if (ended_) return 0;
        if (!started_) {
            if (inflateInit(&z_) != Z_OK) return std::nullopt;
            started_ = true;
        }
        z_.next_out = out;
        z_.avail_out = capacity;
        for (;;) {
            if (z_.avail_in == 0 && left_ > 0) {
                const std::uint32_t n = std::min<std::uint32_t>(left_, kPieceBytes);
                in_.resize(n);
                if (!file_.read(at_, in_.data(), n)) return std::nullopt;
                at_ += n;
                left_ -= n;
                z_.next_in = in_.data();
                z_.avail_in = n;
            }
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::uint32_t produced = capacity - z_.avail_out;
            if (rc == Z_STREAM_END) ended_ = true;
            if (rc == Z_STREAM_END || (produced > 0 && (rc == Z_OK || rc == Z_BUF_ERROR))) return produced;
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || (z_.avail_in == 0 && left_ == 0)) return std::nullopt;
        }
    }

private:
    const Source& file_;
    std::uint64_t at_;
    std::uint32_t left_;
    bool packed_;
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
    std::vector<std::uint8_t> in_;
};

enum class Outcome { Applied, Bad, Stopped };

// One pass over a batch's plain bytes through cutter, spending their work when spend is set: Bad
// unless they are whole entries of exactly the length the head gives.
Outcome plainPass(const Source& journal, std::uint32_t at, const BatchHead& head, EntryCutter& cutter, Work& work,
                  bool spend, std::vector<std::uint8_t>& piece) {
    PlainStream plain(journal, std::uint64_t{at} + kBatchHeadBytes, head.stored, head.plain != head.stored);
    std::uint64_t total = 0;
    for (;;) {
        const std::optional<std::uint32_t> n = plain.next(piece.data(), kPieceBytes);
        if (!n || (spend && !work.spend(*n))) return Outcome::Bad;
        if (*n == 0) break;
        total += *n;
        if (total > head.plain || !cutter.feed(piece.data(), *n)) return Outcome::Bad;
        if (work.stopped()) return Outcome::Stopped;
    }
    return total == head.plain && cutter.whole() ? Outcome::Applied : Outcome::Bad;
}

// The batch numbered sequence at its place: applied whole, once its payload checks out (its CRC,
// then whole entries of the length its head gives, within what may still be spent), or not at all.
Outcome replayBatch(const Source& journal, const Header& header, std::uint32_t at, std::uint32_t sequence, Work& work,
                    const EntrySink& sink, std::uint32_t* next) {
    const auto bytes = readPiece(journal, at, kBatchHeadBytes);
    const std::optional<BatchHead> head = bytes ? batchHead(bytes->data(), header) : std::nullopt;
    if (!head || head->sequence != sequence || head->place != at ||
        std::uint64_t{at} + kBatchHeadBytes + head->stored > std::min<std::uint64_t>(journal.size, UINT32_MAX) ||
        !work.affords(std::uint64_t{head->stored} + 2 * std::uint64_t{head->plain}))
        return Outcome::Bad;
    std::vector<std::uint8_t> piece(kPieceBytes);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint32_t done = 0; done < head->stored;) {
        const std::uint32_t n = std::min(head->stored - done, kPieceBytes);
        if (!work.spend(n) || !journal.read(std::uint64_t{at} + kBatchHeadBytes + done, piece.data(), n))
            return Outcome::Bad;
        crc = crc::crc32_update(crc, piece.data(), n);
        done += n;
        if (work.stopped()) return Outcome::Stopped;
    }
    if (~crc != head->payloadCrc) return Outcome::Bad;
    std::uint64_t applied = 0;
    EntryCutter check(
        [&](const Entry& e) {
            if (work.inMemory(e)) applied += e.length;
            return false;
        },
        [](const Entry&) {});
    const Outcome checked = plainPass(journal, at, *head, check, work, true, piece);
    if (checked != Outcome::Applied) return checked;
    if (!work.spend(head->plain + applied)) return Outcome::Bad;
    EntryCutter apply([&](const Entry& e) { return work.inMemory(e); }, [&](const Entry& e) { sink(e, true); });
    const Outcome done = plainPass(journal, at, *head, apply, work, false, piece);
    *next = at + kBatchHeadBytes + head->stored;
    return done;
}

// Whether the place after the last batch replayed holds what a sound journal leaves there: nothing
// (the writer leaves a blank head after each batch) or a whole head of an earlier epoch.
bool soundEnd(const Source& journal, const Header& header, std::uint32_t at) {
    const auto bytes = readPiece(journal, at, kBatchHeadBytes);
    if (!bytes) return true;
    const std::uint8_t* h = bytes->data();
    if (std::all_of(h, h + kBatchHeadBytes, [](std::uint8_t b) { return b == 0; })) return true;
    return load_be<std::uint32_t>(h) == kBatchMagic && load_be<std::uint32_t>(h + 32) == crcOf(h, 32) &&
           load_be<std::uint64_t>(h + 8) != header.salt;
}

// Whether a batch of this epoch numbered after `sequence` lies after the place `at` of that one, at
// the place it names: batches are written in turn, each only once the one before was on the disk,
// so the batch numbered `sequence` had been synced whole and has been damaged since.
bool laterBatchFollows(const Source& journal, const Header& header, std::uint32_t at, std::uint32_t sequence,
                       Work& work) {
    // A head that checks out but whose payload does not: the next batch lies right after it.
    if (const auto bytes = readPiece(journal, at, kBatchHeadBytes)) {
        const std::optional<BatchHead> head = batchHead(bytes->data(), header);
        if (head && head->sequence == sequence && head->place == at) {
            const std::uint64_t after = std::uint64_t{at} + kBatchHeadBytes + head->stored;
            const auto next = readPiece(journal, after, kBatchHeadBytes);
            const std::optional<BatchHead> later = next ? batchHead(next->data(), header) : std::nullopt;
            if (later && later->sequence > sequence && later->place == after) return true;
        }
    }
    if (soundEnd(journal, header, at)) return false;
    // Otherwise every place after it, as far as a journal reaches.
    const std::uint64_t end = std::min<std::uint64_t>(journal.size, std::uint64_t{1} << 31);
    for (std::uint64_t from = std::uint64_t{at} + 1; from + kBatchHeadBytes <= end && !work.stopped();
         from += kPieceBytes) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPieceBytes + kBatchHeadBytes, end - from));
        const auto bytes = work.spend(n) ? readPiece(journal, from, n) : std::nullopt;
        if (!bytes) return false;
        for (std::uint32_t i = 0; i + kBatchHeadBytes <= n && i < kPieceBytes; ++i) {
            if (load_be<std::uint32_t>(bytes->data() + i) != kBatchMagic) continue;
            const std::optional<BatchHead> later = batchHead(bytes->data() + i, header);
            if (later && later->sequence > sequence && later->place == from + i) return true;
        }
    }
    return false;
}

bool blank(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

std::string batchLost(std::uint32_t batch) {
    return "batch " + std::to_string(batch) +
           " of memories.journal does not check out: the memories are as the batch before it left them, what "
           "was written since is lost";
}

}  // namespace

Replay replay(const Source& journal, const Source& tail, const Limits& limits, const EntrySink& sink) {
    Replay r;
    Work work(limits);
    const auto done = [&] {
        r.work = work.spent();
        r.stopped = work.wasStopped();
        return r;
    };
    const auto first = readPiece(journal, 0, std::min<std::uint64_t>(journal.size, kPage));
    if (!first || first->size() < kHeaderBytes || blank(first->data(), kHeaderBytes)) {
        // Nothing written yet. A journal cut shorter than its header, or a blank header with
        // batches or a tail after it, was damaged: what it held cannot be told.
        const auto batch = readPiece(journal, kFirstBatch, kBatchHeadBytes);
        const auto records = readPiece(tail, 0, kBatchHeadBytes);
        if ((first && !blank(first->data(), first->size())) || (batch && !blank(batch->data(), batch->size())) ||
            (records && !blank(records->data(), records->size()))) {
            r.found = Replay::Found::Damaged;
            r.loss =
                "memories.journal has lost its header: the memories are as the last checkpoint left them, what was "
                "written since is lost";
        }
        return done();
    }
    const std::uint8_t* h = first->data();
    if (const std::optional<std::uint64_t> epoch = versionOneEpoch(h)) {
        r.found = Replay::Found::Old;
        r.header.epoch = *epoch;
        replayVersionOne(journal, *epoch, work, sink, &r);
        return done();
    }
    if (load_be<std::uint32_t>(h) != kHeaderMagic || load_be<std::uint32_t>(h + 4) != kVersion ||
        load_be<std::uint32_t>(h + 24) != crcOf(h, 24)) {
        r.found = Replay::Found::Damaged;
        r.loss =
            "the header of memories.journal does not check out: the memories are as the last checkpoint left them, "
            "what was written since is lost";
        return done();
    }
    r.found = Replay::Found::Current;
    r.header.epoch = load_be<std::uint64_t>(h + 8);
    r.header.salt = load_be<std::uint64_t>(h + 16);
    for (;;) {
        std::uint32_t next = 0;
        const Outcome outcome = replayBatch(journal, r.header, r.end, r.batches + 1, work, sink, &next);
        if (outcome == Outcome::Stopped) return done();
        if (outcome == Outcome::Bad) break;
        ++r.batches;
        r.end = next;
    }
    // The batch that did not check out had been synced whole when a later batch of the epoch follows
    // it, or the tail follows a later batch than the last replayed (a tail begins anew after every
    // sync): what it and those after it held is lost.
    const std::optional<std::uint32_t> follows = tailFollows(tail, r.header);
    const bool lost =
        (follows && *follows > r.batches) || laterBatchFollows(journal, r.header, r.end, r.batches + 1, work);
    if (work.wasStopped()) return done();
    if (lost) {
        r.loss = batchLost(r.batches + 1);
        return done();
    }
    replayTail(tail, r.header, work, sink, &r);
    return done();
}

}  // namespace hw::journal
