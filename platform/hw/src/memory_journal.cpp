#include "memory_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/be.h"
#include "base/durable_file.h"

namespace hw {
namespace {

using journal::Entry;
using journal::kPage;

// A tail record that may still grow stops growing at this many data bytes.
constexpr std::uint32_t kMaxGrowth = 64u << 10;

std::uint64_t newSalt() {
    std::random_device random;
    const std::uint64_t salt = (std::uint64_t{random()} << 32) ^ random();
    return salt != 0 ? salt : 1;
}

std::uint64_t fileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A tail record's length and CRC, stored last and in one piece: a killed process leaves the record
// as it was before or as it is now.
void commitTailRecord(std::uint8_t* record, std::uint32_t length, std::uint32_t dataCrc) {
    const std::uint64_t word = journal::tailCommitWord(record, length, dataCrc);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(record + journal::kTailCommitAt), word, __ATOMIC_RELEASE);
}

std::uint64_t tailRecordBytes(std::uint64_t dataBytes) { return (journal::kTailHeadBytes + dataBytes + 7u) & ~7u; }

// A file to replay, as far as the journal writes it.
journal::Source source(int fd, std::uint64_t reach) {
    return {std::min(fileSize(fd), reach), [fd](std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
                return durable_file::preadAll(fd, out, length, static_cast<off_t>(offset));
            }};
}

// The tail as mapped: read without a call per record.
journal::Source mapped(const std::uint8_t* tail, std::uint64_t size) {
    return {size, [tail](std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
                std::memcpy(out, tail + offset, length);
                return true;
            }};
}

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

MemoryJournal::~MemoryJournal() {
    if (tail_ != nullptr) ::munmap(tail_, kTailCapacity);
    if (fd_ >= 0) ::close(fd_);
    if (tailFd_ >= 0) ::close(tailFd_);
}

bool MemoryJournal::reserve(int fd, std::uint32_t bytes) {
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    errno = rc;
    return rc == 0;
}

bool MemoryJournal::open(const std::string& path, std::uint32_t capacity, bool reserveSpace, std::string* error) {
    const std::string tailPath = durable_file::folderOf(path) + "/memories.tail";
    for (const auto& [file, fd] : {std::pair{&path, &fd_}, std::pair{&tailPath, &tailFd_}}) {
        *fd = ::open(file->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat st {};
        if (*fd < 0 || ::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = "cannot open " + *file + ": " + std::strerror(errno) +
                     "; restore the file, or move sram.bin, nor.bin and the journal aside to start as a new instrument";
            return false;
        }
    }
    // A journal that had to grow keeps its size.
    const std::uint64_t found = std::min<std::uint64_t>(fileSize(fd_), 1u << 31);
    capacity_ = std::max({capacity, static_cast<std::uint32_t>(found) & ~(kPage - 1), 2 * kPage});
    const bool journalReserved = !reserveSpace || reserve(fd_, capacity_);
    reserved_ = mapTail(reserveSpace) && journalReserved;
    return true;
}

// The tail's file, whole (its space reserved on the disk, or, for tests that leave their files
// sparse, its size), mapped.
bool MemoryJournal::mapTail(bool reserveSpace) {
    const bool sized = reserveSpace ? reserve(tailFd_, kTailCapacity)
                                    : fileSize(tailFd_) >= kTailCapacity || ::ftruncate(tailFd_, kTailCapacity) == 0;
    if (!sized) return false;
    void* p = ::mmap(nullptr, kTailCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, tailFd_, 0);
    if (p == MAP_FAILED) return false;
    tail_ = static_cast<std::uint8_t*>(p);
    return true;
}

bool MemoryJournal::reservedAll() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return reserved_;
}

// At open, before anything writes through the journal: apply takes the memories' own locks, which
// a writer takes before the journal's, so the journal's is not held around it.
journal::Replay MemoryJournal::replay(const Apply& apply, const journal::Limits& limits) {
    // The writes that are in no batch yet (the tail's, an old journal's), kept to be journalled
    // again: they reach the disk with the next sync.
    std::vector<Entry> again;
    std::vector<std::vector<std::uint8_t>> bytes;
    const journal::Source tail = tail_ != nullptr ? mapped(tail_, kTailCapacity) : source(tailFd_, kTailCapacity);
    const journal::Replay r =
        journal::replay(source(fd_, std::uint64_t{1} << 31), tail, limits, [&](const Entry& e, bool synced) {
            apply(e.device, e.offset, e.fill ? nullptr : e.bytes, e.length, e.value);
            if (synced) return;
            again.push_back(e);
            bytes.emplace_back(e.fill ? nullptr : e.bytes, e.fill ? nullptr : e.bytes + e.length);
        });
    if (r.stopped) return r;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (r.found == journal::Replay::Found::Current) {
        header_ = r.header;
        headerOnDisk_ = true;
        sequence_ = r.batches;
        end_ = r.end;
    } else {
        // An old journal stays until a checkpoint has put what it holds in the memory files; a
        // blank or untrusted one holds nothing to keep: the new epoch begins at once.
        header_ = journal::Header{r.header.epoch, 0};
        newEpochLocked();
        convertFirst_ = r.found == journal::Replay::Found::Old;
        if (!convertFirst_ && !writeHeaderLocked()) refusal_ = reason("cannot write memories.journal");
    }
    resetTailLocked();
    for (std::size_t i = 0; i < again.size(); ++i) {
        again[i].bytes = bytes[i].data();
        pend(again[i]);
        toTail(again[i]);
    }
    return r;
}

void MemoryJournal::discard() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    newEpochLocked();
    if (!writeHeaderLocked()) refusal_ = reason("cannot write memories.journal");
}

void MemoryJournal::pend(const Entry& e) {
    const std::uint64_t end = std::uint64_t{e.offset} + e.length;
    if (e.fill) {
        // The bytes pending in its range are what it overwrites, and so is an earlier fill of the range.
        const auto firstPage = PageKey{e.device} << 32 | e.offset / kPage;
        const auto lastPage = PageKey{e.device} << 32 | (end - 1) / kPage;
        for (auto it = pending_.lower_bound(firstPage); it != pending_.end() && it->first <= lastPage;) {
            const std::uint64_t base = (it->first & 0xFFFFFFFFu) * kPage;
            const auto from = static_cast<std::uint32_t>(std::max<std::uint64_t>(base, e.offset) - base);
            const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(base + kPage, end) - base);
            for (std::uint32_t i = from; i < to; ++i) it->second->written.reset(i);
            it = it->second->written.none() ? pending_.erase(it) : std::next(it);
        }
        const auto range = std::pair{PageKey{e.device} << 32 | e.offset, e.length};
        if (const auto it = fillOf_.find(range); it != fillOf_.end()) pendingFills_[it->second].length = 0;
        fillOf_[range] = pendingFills_.size();
        pendingFills_.push_back(e);
        pendingFills_.back().bytes = nullptr;
        return;
    }
    for (std::uint64_t at = e.offset; at < end;) {
        const auto page = static_cast<std::uint32_t>(at / kPage);
        const auto in = static_cast<std::uint32_t>(at % kPage);
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - at, kPage - in));
        std::unique_ptr<PendingPage>& p = pending_[PageKey{e.device} << 32 | page];
        if (!p) p = std::make_unique<PendingPage>();
        std::memcpy(p->bytes + in, e.bytes + (at - e.offset), n);
        for (std::uint32_t i = in; i < in + n; ++i) p->written.set(i);
        at += n;
    }
}

void MemoryJournal::clearPendingLocked() {
    pending_.clear();
    pendingFills_.clear();
    fillOf_.clear();
}

void MemoryJournal::toTail(const Entry& e) {
    if (dropUnsynced_ || tail_ == nullptr || !tailOk_ || !headerOnDisk_) return;
    if (tailOpen_ && !e.fill && e.device == tailOpenEntry_.device &&
        std::uint64_t{tailOpenEntry_.offset} + tailOpenEntry_.length == e.offset) {
        // The record grows: its new data after the old, then its length and CRC.
        const std::uint64_t length = std::uint64_t{tailOpenEntry_.length} + e.length;
        const std::uint64_t end = tailOpenAt_ + tailRecordBytes(length);
        if (end > kTailCapacity) {
            tailOk_ = false;
            return;
        }
        std::uint8_t* record = tail_ + tailOpenAt_;
        std::memcpy(record + journal::kTailHeadBytes + tailOpenEntry_.length, e.bytes, e.length);
        tailOpenCrc_ = journal::tailDataCrc(tailOpenCrc_, e.bytes, e.length);
        tailOpenEntry_.length = static_cast<std::uint32_t>(length);
        commitTailRecord(record, tailOpenEntry_.length, tailOpenCrc_);
        tailEnd_ = static_cast<std::uint32_t>(end);
        return;
    }
    const std::uint32_t data = e.fill ? 1 : e.length;
    const std::uint64_t size = tailRecordBytes(data);
    if (tailEnd_ + size > kTailCapacity) {
        tailOk_ = false;
        return;
    }
    std::uint8_t* record = tail_ + tailEnd_;
    journal::encodeTailHead(header_, sequence_, tailEnd_, e, record);
    std::uint8_t* body = record + journal::kTailHeadBytes;
    if (e.fill) {
        body[0] = e.value;
    } else if (data > 0) {
        std::memcpy(body, e.bytes, data);
    }
    const std::uint32_t dataCrc = journal::tailDataCrc(journal::tailDataSeed(), body, data);
    commitTailRecord(record, e.length, dataCrc);
    tailOpen_ = !e.fill;
    tailOpenAt_ = tailEnd_;
    tailOpenEntry_ = e;
    tailOpenCrc_ = dataCrc;
    tailEnd_ += static_cast<std::uint32_t>(size);
}

void MemoryJournal::resetTailLocked() {
    tailEnd_ = 0;
    tailOk_ = true;
    tailOpen_ = false;
}

void MemoryJournal::append(Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length) {
    if (fd_ < 0 || length == 0 || bytes == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (lost_) return;
    ++counts_.records;
    const Entry e{device, false, 0, offset, length, bytes};
    pend(e);
    toTail(e);
}

void MemoryJournal::appendFill(Device device, std::uint32_t offset, std::uint8_t fill, std::uint32_t length) {
    if (fd_ < 0 || length == 0) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (lost_) return;
    ++counts_.records;
    const Entry e{device, true, fill, offset, length, nullptr};
    pend(e);
    toTail(e);
}

// The fills in order, then every page's written bytes in runs, a run going on across a page end;
// and the bytes they put back.
std::vector<std::uint8_t> MemoryJournal::batchPayloadLocked(std::uint64_t* applied) const {
    std::vector<std::uint8_t> out;
    std::uint64_t put = 0;
    for (const Entry& fill : pendingFills_) {
        if (fill.length == 0) continue;  // its range filled again since
        journal::encodeEntry(fill, out);
        put += fill.length;
    }
    Entry run;
    std::vector<std::uint8_t> runBytes;
    const auto endRun = [&] {
        if (runBytes.empty()) return;
        run.length = static_cast<std::uint32_t>(runBytes.size());
        run.bytes = runBytes.data();
        journal::encodeEntry(run, out);
        runBytes.clear();
    };
    for (const auto& [key, page] : pending_) {
        const auto device = static_cast<Device>(key >> 32);
        const std::uint64_t base = (key & 0xFFFFFFFFu) * kPage;
        for (std::uint32_t i = 0; i < kPage;) {
            if (!page->written[i]) {
                ++i;
                continue;
            }
            std::uint32_t j = i;
            while (j < kPage && page->written[j]) ++j;
            const auto offset = static_cast<std::uint32_t>(base + i);
            if (runBytes.empty() || run.device != device || std::uint64_t{run.offset} + runBytes.size() != offset) {
                endRun();
                run = Entry{device, false, 0, offset, 0, nullptr};
            }
            runBytes.insert(runBytes.end(), page->bytes + i, page->bytes + j);
            put += j - i;
            i = j;
        }
    }
    endRun();
    if (applied != nullptr) *applied = put;
    return out;
}

bool MemoryJournal::sync() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return syncLocked();
}

bool MemoryJournal::syncLocked() {
    if (lost_) return false;
    if (fd_ < 0) return true;
    const bool nothing = pending_.empty() && pendingFills_.empty();
    if (convertFirst_) {
        if (nothing) return true;
        refusal_ = "memories.journal is of an earlier version and sram.bin and nor.bin could not be written";
        return false;
    }
    if (!headerOnDisk_ && !writeHeaderLocked()) {
        refusal_ = reason("cannot write memories.journal");
        return false;
    }
    if (nothing) return true;
    std::uint64_t applied = 0;
    const std::vector<std::uint8_t> entries = batchPayloadLocked(&applied);
    std::vector<std::uint8_t> batch = journal::encodeBatch(header_, sequence_ + 1, end_, entries);
    // A blank head after it: the next start finds the journal's end there, not the damage it would
    // look for in bytes of an earlier epoch.
    const auto length = static_cast<std::uint32_t>(batch.size());
    batch.resize(batch.size() + journal::kBatchHeadBytes, 0);
    // A batch the journal cannot hold grows it (a checkpoint normally comes long before).
    if (std::uint64_t{end_} + batch.size() > capacity_) {
        std::uint64_t grown = capacity_;
        while (grown < std::uint64_t{end_} + batch.size()) grown *= 2;
        if (grown > (1u << 31) || (reserved_ && !reserve(fd_, static_cast<std::uint32_t>(grown)))) {
            refusal_ = reason("memories.journal cannot grow");
            return false;
        }
        capacity_ = static_cast<std::uint32_t>(grown);
    }
    if (!durable_file::writeAllAt(fd_, batch.data(), batch.size(), end_) || !durable_file::datasync(fd_)) {
        refusal_ = reason("cannot write memories.journal");
        return false;
    }
    ++sequence_;
    end_ += length;
    entriesSinceCheckpoint_ += entries.size();
    appliedSinceCheckpoint_ += applied;
    ++counts_.syncs;
    counts_.bytesSynced += length;
    clearPendingLocked();
    resetTailLocked();
    refusal_.clear();
    return true;
}

bool MemoryJournal::writeHeaderLocked() {
    const std::vector<std::uint8_t> header = journal::encodeHeader(header_);
    if (!durable_file::writeAllAt(fd_, header.data(), header.size(), 0) || !durable_file::datasync(fd_)) return false;
    headerOnDisk_ = true;
    return true;
}

void MemoryJournal::newEpochLocked() {
    header_ = journal::Header{header_.epoch + 1, newSalt()};
    headerOnDisk_ = false;
    convertFirst_ = false;
    sequence_ = 0;
    end_ = journal::kFirstBatch;
    entriesSinceCheckpoint_ = 0;
    appliedSinceCheckpoint_ = 0;
    resetTailLocked();
}

bool MemoryJournal::full() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return end_ - journal::kFirstBatch >= (capacity_ - journal::kFirstBatch) / 2 ||
           entriesSinceCheckpoint_ >= kCheckpointEntryBytes || appliedSinceCheckpoint_ >= kCheckpointAppliedBytes;
}

bool MemoryJournal::checkpoint(const Images& images) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (fd_ < 0 || lost_) return false;
    // An old journal covers what the images are about to hold: no batch goes before it.
    if (!convertFirst_ && !syncLocked()) return false;
    if (!images.write() || !images.sync()) {
        refusal_ = reason("cannot write sram.bin and nor.bin");
        return false;
    }
    // What was pending is in the files now; the new epoch's header goes last, so that a loss before
    // it replays the old epoch over files that already hold it.
    clearPendingLocked();
    newEpochLocked();
    ++counts_.checkpoints;
    if (!writeHeaderLocked()) {
        refusal_ = reason("cannot write memories.journal");
        return false;
    }
    refusal_.clear();
    return true;
}

std::string MemoryJournal::refusal() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return refusal_;
}

void MemoryJournal::setDropUnsynced(bool drop) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    dropUnsynced_ = drop;
}

std::uint32_t MemoryJournal::loseUnsynced(const std::function<bool(std::uint32_t page)>& keepPage) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (fd_ < 0 || lost_) return 0;
    lost_ = true;
    clearPendingLocked();
    const std::uint32_t pages = (tailEnd_ + kPage - 1) / kPage;
    for (std::uint32_t n = 0; n < pages; ++n) {
        if (!keepPage(n)) std::memset(tail_ + n * kPage, 0, std::min((n + 1) * kPage, tailEnd_) - n * kPage);
    }
    return pages;
}

MemoryJournal::Counts MemoryJournal::counts() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return counts_;
}

std::uint32_t MemoryJournal::unsyncedBytes() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return static_cast<std::uint32_t>(batchPayloadLocked(nullptr).size());
}

}  // namespace hw
