#include "memory_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc.h"

namespace hw {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kHeaderMagic = 0x484A4D51u;  // "QMJH"
constexpr std::uint32_t kRecordMagic = 0x524A4D51u;  // "QMJR"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kFirstRecord = kPage;  // the header has the first page to itself
// A record that may still grow stops growing at this many data bytes.
constexpr std::uint32_t kMaxGrowth = 64u << 10;

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t epoch;
    std::uint32_t crc;  // of the fields above
};

struct RecordHead {
    std::uint32_t magic;
    std::uint32_t crc;    // of the data, then of the fields from epoch on
    std::uint64_t epoch;  // a record of an earlier epoch is left over: its writes are in the files
    std::uint32_t offset;
    std::uint32_t length;
    std::uint8_t device;
    std::uint8_t fill;  // 1: the length bytes all take value
    std::uint8_t value;
    std::uint8_t pad[5];
};
static_assert(sizeof(RecordHead) == 32);

constexpr std::uint32_t kHeadFieldsFrom = offsetof(RecordHead, epoch);

std::uint32_t dataBytes(const RecordHead& head) { return head.fill != 0 ? 0 : (head.length + 7u) & ~7u; }

std::uint32_t headerCrc(const Header& h) { return crc::crc32_update(0xFFFFFFFFu, &h, offsetof(Header, crc)); }

std::uint32_t recordCrc(std::uint32_t dataCrc, const RecordHead& head) {
    return crc::crc32_update(dataCrc, reinterpret_cast<const std::uint8_t*>(&head) + kHeadFieldsFrom,
                             sizeof(RecordHead) - kHeadFieldsFrom);
}

std::uint32_t roundToPage(std::uint32_t offset) { return offset & ~(kPage - 1); }

// A record's head before its data and checksum are known.
RecordHead newHead(std::uint64_t epoch, std::uint8_t device, std::uint32_t offset, std::uint32_t length) {
    RecordHead head{};
    head.magic = kRecordMagic;
    head.epoch = epoch;
    head.offset = offset;
    head.length = length;
    head.device = device;
    return head;
}

}  // namespace

MemoryJournal::~MemoryJournal() {
    if (map_ != nullptr) ::munmap(map_, capacity_);
    if (fd_ >= 0) ::close(fd_);
}

bool MemoryJournal::open(const std::string& path, std::uint32_t capacity, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot open " + path + ": " + std::strerror(errno) +
                 "; restore the file, or move sram.bin, nor.bin and it aside to start as a new instrument";
        return false;
    }
    capacity_ = std::max<std::uint32_t>(capacity, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                      static_cast<std::uint64_t>(st.st_size), 1u << 31)));
    capacity_ = std::max(roundToPage(capacity_), 2 * kPage);
    if (static_cast<std::uint64_t>(st.st_size) < capacity_ && ::ftruncate(fd_, capacity_) != 0) {
        *error = "cannot size " + path + ": " + std::strerror(errno);
        return false;
    }
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        return false;
    }
    map_ = static_cast<std::uint8_t*>(p);
    Header h{};
    std::memcpy(&h, map_, sizeof h);
    // A header that does not check out was never written whole: nothing was synced after it.
    epoch_ = h.magic == kHeaderMagic && h.version == kVersion && h.crc == headerCrc(h) ? h.epoch : 0;
    end_ = synced_ = kFirstRecord;
    return true;
}

// At open, before anything writes through the journal: apply takes the memories' own locks, which
// a writer takes before the journal's, so the journal's is not held around it.
void MemoryJournal::replay(const Apply& apply) const {
    for (std::uint32_t at = kFirstRecord; at + sizeof(RecordHead) <= capacity_;) {
        RecordHead head{};
        std::memcpy(&head, map_ + at, sizeof head);
        const std::uint32_t data = dataBytes(head);
        if (head.magic != kRecordMagic || head.epoch != epoch_ || (head.device != kSram && head.device != kNor) ||
            data > capacity_ - at - sizeof head)
            return;
        const std::uint8_t* bytes = map_ + at + sizeof head;
        const std::uint32_t dataCrc = crc::crc32_update(0xFFFFFFFFu, bytes, head.fill != 0 ? 0 : head.length);
        if (recordCrc(dataCrc, head) != head.crc) return;
        apply(static_cast<Device>(head.device), head.offset, head.fill != 0 ? nullptr : bytes, head.length, head.value);
        at += static_cast<std::uint32_t>(sizeof head) + data;
    }
}

bool MemoryJournal::growLocked(std::uint64_t atLeast) {
    std::uint64_t capacity = capacity_;
    while (capacity < atLeast) capacity *= 2;
    if (capacity > (1u << 31) || ::ftruncate(fd_, static_cast<off_t>(capacity)) != 0) return false;
    void* p = ::mremap(map_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<std::uint8_t*>(p);
    capacity_ = static_cast<std::uint32_t>(capacity);
    return true;
}

std::uint8_t* MemoryJournal::reserveLocked(std::uint32_t bytes) {
    if (static_cast<std::uint64_t>(end_) + bytes > capacity_ && !growLocked(static_cast<std::uint64_t>(end_) + bytes))
        return nullptr;
    if (dropUnsynced_) {
        staged_.resize(end_ - synced_ + bytes);
        return staged_.data() + (end_ - synced_);
    }
    return map_ + end_;
}

void MemoryJournal::append(Device device, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length) {
    if (map_ == nullptr || length == 0 || lost_) return;
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_.records;
    // A write that carries on where the last unsynced one ended joins its record: the record is
    // whole with both or lost with both, as the host may lose either of them anyway.
    if (openRecord_ != 0) {
        std::uint8_t* at = dropUnsynced_ ? staged_.data() + (openRecord_ - synced_) : map_ + openRecord_;
        RecordHead head{};
        std::memcpy(&head, at, sizeof head);
        const std::uint32_t grown = ((head.length + length + 7u) & ~7u) - dataBytes(head);
        if (head.device == device && head.fill == 0 && head.offset + head.length == offset &&
            head.length + length <= kMaxGrowth && reserveLocked(grown) != nullptr) {
            at = dropUnsynced_ ? staged_.data() + (openRecord_ - synced_) : map_ + openRecord_;
            std::memcpy(at + sizeof head + head.length, bytes, length);
            openDataCrc_ = crc::crc32_update(openDataCrc_, bytes, length);
            head.length += length;
            head.crc = recordCrc(openDataCrc_, head);
            std::memcpy(at, &head, sizeof head);
            end_ += grown;
            return;
        }
    }
    RecordHead head = newHead(epoch_, device, offset, length);
    const std::uint32_t recordBytes = static_cast<std::uint32_t>(sizeof head) + dataBytes(head);
    std::uint8_t* at = reserveLocked(recordBytes);
    if (at == nullptr) return;
    std::memcpy(at + sizeof head, bytes, length);
    std::memset(at + sizeof head + length, 0, dataBytes(head) - length);
    openDataCrc_ = crc::crc32_update(0xFFFFFFFFu, bytes, length);
    head.crc = recordCrc(openDataCrc_, head);
    std::memcpy(at, &head, sizeof head);
    openRecord_ = end_;
    end_ += recordBytes;
}

void MemoryJournal::appendFill(Device device, std::uint32_t offset, std::uint8_t fill, std::uint32_t length) {
    if (map_ == nullptr || length == 0 || lost_) return;
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_.records;
    RecordHead head = newHead(epoch_, device, offset, length);
    head.fill = 1;
    head.value = fill;
    std::uint8_t* at = reserveLocked(sizeof head);
    if (at == nullptr) return;
    head.crc = recordCrc(0xFFFFFFFFu, head);
    std::memcpy(at, &head, sizeof head);
    openRecord_ = 0;
    end_ += static_cast<std::uint32_t>(sizeof head);
}

bool MemoryJournal::sync() {
    std::lock_guard<std::mutex> guard(lock_);
    return syncLocked();
}

bool MemoryJournal::syncLocked() {
    if (lost_) return false;
    if (map_ == nullptr || end_ == synced_) return true;
    if (dropUnsynced_) std::memcpy(map_ + synced_, staged_.data(), end_ - synced_);
    const std::uint32_t first = roundToPage(synced_);
    if (::msync(map_ + first, end_ - first, MS_SYNC) != 0) return false;
    ++counts_.syncs;
    counts_.bytesSynced += end_ - synced_;
    synced_ = end_;
    staged_.clear();
    openRecord_ = 0;  // a synced record never changes again
    return true;
}

bool MemoryJournal::full() const {
    std::lock_guard<std::mutex> guard(lock_);
    return end_ - kFirstRecord >= capacity_ / 4;
}

void MemoryJournal::startEpochLocked() {
    Header h{kHeaderMagic, kVersion, epoch_ + 1, 0};
    h.crc = headerCrc(h);
    std::memcpy(map_, &h, sizeof h);
    ::msync(map_, kPage, MS_SYNC);
    epoch_ = h.epoch;
    end_ = synced_ = kFirstRecord;
    openRecord_ = 0;
    staged_.clear();
}

bool MemoryJournal::checkpoint(const std::function<bool()>& writeImages) {
    std::lock_guard<std::mutex> guard(lock_);
    if (map_ == nullptr || !syncLocked() || !writeImages()) return false;
    startEpochLocked();
    ++counts_.checkpoints;
    return true;
}

void MemoryJournal::setDropUnsynced(bool drop) {
    std::lock_guard<std::mutex> guard(lock_);
    syncLocked();
    dropUnsynced_ = drop;
}

std::uint32_t MemoryJournal::loseUnsynced(const std::function<bool(std::uint32_t page)>& keepPage) {
    std::lock_guard<std::mutex> guard(lock_);
    if (map_ == nullptr || lost_) return 0;
    lost_ = true;
    if (end_ == synced_) return 0;
    if (dropUnsynced_) {
        std::memcpy(map_ + synced_, staged_.data(), end_ - synced_);
        staged_.clear();
    }
    const std::uint32_t first = roundToPage(synced_);
    const std::uint32_t pages = (end_ - first + kPage - 1) / kPage;
    for (std::uint32_t n = 0; n < pages; ++n) {
        if (keepPage(n)) continue;
        // What the page held before the sync's bytes were written: the synced part, then what
        // came before the records of this epoch reached it (nothing the replay accepts).
        const std::uint32_t from = std::max(first + n * kPage, synced_);
        const std::uint32_t to = std::min(first + (n + 1) * kPage, end_);
        std::memset(map_ + from, 0, to - from);
    }
    ::msync(map_ + first, end_ - first, MS_SYNC);
    return pages;
}

MemoryJournal::Counts MemoryJournal::counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
}

std::uint32_t MemoryJournal::unsyncedBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return end_ - synced_;
}

}  // namespace hw
