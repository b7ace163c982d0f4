#include "hw/memories.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/power_gate.h"
#include "memory_journal.h"

namespace hw {
namespace {

// Maps a file of exactly size bytes. A missing or empty file is a new memory and is sized (it
// reads 0); a file of any other size is kept as it is and refused, since shrinking or growing it
// would lose or invent what the instrument saved. sizeKey names the board.toml key of the size.
// fillNew writes a new file's first contents through its descriptor, before it is mapped: writing
// through the file costs a fraction of faulting in a page of the mapping for each piece.
// privately: the process's writes stay in its own copy (a journal puts them in the file).
std::uint8_t* mapFile(const std::string& path, std::uint32_t size, const char* sizeKey, std::string* error,
                      const std::function<void(int fd)>& fillNew = {}, int* keepFd = nullptr, bool privately = false) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno) +
                 "; restore the file, or move it aside to start as a new instrument";
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file; restore it, or move it aside to start as a new instrument";
        ::close(fd);
        return nullptr;
    }
    const auto found = static_cast<std::uint64_t>(st.st_size);
    if (found != 0 && found != size) {
        *error = path + " is " + std::to_string(found) + " bytes but board.toml's " + sizeKey + " is " +
                 std::to_string(size) + ": restore the file, put the size back in board.toml, or move " + path +
                 " aside to start as a new instrument";
        ::close(fd);
        return nullptr;
    }
    if (found == 0 && ::ftruncate(fd, size) != 0) {
        *error = "cannot size " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (found == 0 && fillNew) fillNew(fd);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, privately ? MAP_PRIVATE : MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (keepFd != nullptr) {
        *keepFd = fd;
    } else {
        ::close(fd);
    }
    return static_cast<std::uint8_t*>(p);
}

bool writeAll(int fd, const std::uint8_t* bytes, std::uint32_t length, std::uint32_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<std::uint32_t>(n);
        length -= static_cast<std::uint32_t>(n);
    }
    return true;
}

// Tasks may store into the battery-backed RAM while a checkpoint copies it. A store the copy catches
// halfway is completed by its journal record, which the checkpoint's hold of the journal keeps back
// until the journal is emptied, so the copy is read as the hardware would be, a byte at a time,
// outside the race detector's view.
__attribute__((no_sanitize("thread"))) void copyCells(std::uint8_t* to, const volatile std::uint8_t* from,
                                                      std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

constexpr std::uint32_t kWriteBackChunk = 64 * 1024;

// The one memory whose stores the power gate reports (one board per process).
std::atomic<Sram*> g_observedSram{nullptr};

}  // namespace

Sram::~Sram() {
    if (g_observedSram.load() == this) {
        power_gate::observeStores(nullptr);
        g_observedSram.store(nullptr);
    }
    if (data_ != nullptr) {
        // With a journal its records hold what the file does not yet.
        if (journal_ == nullptr) sync();
        ::munmap(data_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

bool Sram::open(const std::string& path, std::uint32_t size, std::string* error, MemoryJournal* journal) {
    data_ = mapFile(path, size, "memory.sram_size", error, {}, journal != nullptr ? &fd_ : nullptr, journal != nullptr);
    if (data_ == nullptr) return false;
    size_ = size;
    journal_ = journal;
    if (journal_ != nullptr) {
        g_observedSram.store(this);
        power_gate::observeStores(&Sram::observe);
    }
    return true;
}

void Sram::observe(const std::uint8_t* cells, std::uint32_t length) {
    Sram* sram = g_observedSram.load();
    if (sram == nullptr || cells < sram->data_ || cells >= sram->data_ + sram->size_) return;
    sram->noteWritten(static_cast<std::uint32_t>(cells - sram->data_), length);
}

void Sram::noteWritten(std::uint32_t offset, std::uint32_t length) {
    if (journal_ == nullptr || offset >= size_) return;
    journal_->append(MemoryJournal::kSram, offset, data_ + offset, std::min(length, size_ - offset));
}

void Sram::apply(std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length, std::uint8_t fill) {
    if (offset >= size_ || length > size_ - offset) return;
    if (bytes != nullptr) {
        std::memcpy(data_ + offset, bytes, length);
    } else {
        std::memset(data_ + offset, fill, length);
    }
}

bool Sram::writeBack() {
    if (journal_ == nullptr) return false;
    std::vector<std::uint8_t> chunk(kWriteBackChunk);
    for (std::uint32_t at = 0; at < size_; at += kWriteBackChunk) {
        const std::uint32_t length = std::min(kWriteBackChunk, size_ - at);
        copyCells(chunk.data(), data_ + at, length);
        if (!writeAll(fd_, chunk.data(), length, at)) return false;
    }
    return ::fdatasync(fd_) == 0;
}

void Sram::sync() {
    if (data_ != nullptr && journal_ == nullptr) ::msync(data_, size_, MS_SYNC);
}

NorFlash::~NorFlash() {
    if (cells_ != nullptr) {
        if (journal_ == nullptr) sync();
        ::munmap(cells_, size_);
        ::close(fd_);
    }
}

bool NorFlash::open(const std::string& path, std::uint32_t size, std::string* error, const NorImageFill& fillNew,
                    MemoryJournal* journal) {
    bool written = true;
    auto fill = [&fillNew, &written, size](int fd) {
        fillNew(size, [fd, size, &written](std::uint32_t address, const void* bytes, std::uint32_t length) {
            const std::uint64_t offset = static_cast<std::uint64_t>(address) - kBase;
            if (address < kBase || offset + length > size) {
                errno = EINVAL;
                written = false;
                return;
            }
            // The file holds the complement: an erased cell is 0 on disk.
            std::vector<std::uint8_t> cells(static_cast<const std::uint8_t*>(bytes),
                                            static_cast<const std::uint8_t*>(bytes) + length);
            for (std::uint8_t& c : cells) c = static_cast<std::uint8_t>(~c);
            written = written && ::pwrite(fd, cells.data(), cells.size(), static_cast<off_t>(offset)) ==
                                     static_cast<ssize_t>(cells.size());
        });
    };
    cells_ = mapFile(path, size, "memory.nor_size", error, fillNew ? std::function<void(int)>(fill) : nullptr, &fd_,
                     journal != nullptr);
    // A new image must be on the disk before any journal record builds on it.
    if (cells_ != nullptr && journal != nullptr && fillNew && written) written = ::fdatasync(fd_) == 0;
    if (cells_ != nullptr && !written) {
        *error = "cannot write the new " + path + ": " + std::strerror(errno);
        ::munmap(cells_, size);
        ::close(fd_);
        cells_ = nullptr;
        fd_ = -1;
    }
    if (cells_ == nullptr) return false;
    size_ = size;
    erases_.assign(size / kSectorSize, 0);
    bad_.assign(size / kSectorSize, false);
    pageReads_.assign((size + kPageSize - 1) / kPageSize, 0);
    journal_ = journal;
    dirtyPages_.assign(journal != nullptr ? pageReads_.size() : 0, false);
    return true;
}

void NorFlash::changed(std::uint32_t offset, std::uint32_t length) {
    markMapped(offset, length);
    if (journal_ == nullptr || length == 0) return;
    for (std::uint32_t page = offset / kPageSize; page <= (offset + length - 1) / kPageSize; ++page)
        dirtyPages_[page] = true;
}

void NorFlash::apply(std::uint32_t offset, const std::uint8_t* cells, std::uint32_t length, std::uint8_t fill) {
    if (offset >= size_ || length > size_ - offset) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (cells != nullptr) {
        std::memcpy(cells_ + offset, cells, length);
    } else {
        std::memset(cells_ + offset, fill, length);
    }
    changed(offset, length);
}

void NorFlash::holdWrites(const std::function<void()>& f) {
    std::lock_guard<std::mutex> guard(lock_);
    f();
}

bool NorFlash::writeBackHeld() {
    if (journal_ == nullptr) return false;
    for (std::uint32_t page = 0; page < dirtyPages_.size();) {
        if (!dirtyPages_[page]) {
            ++page;
            continue;
        }
        std::uint32_t last = page;
        while (last + 1 < dirtyPages_.size() && dirtyPages_[last + 1]) ++last;
        const std::uint32_t from = page * kPageSize;
        const std::uint32_t to = std::min((last + 1) * kPageSize, size_);
        if (!writeAll(fd_, cells_ + from, to - from, from)) return false;
        for (std::uint32_t p = page; p <= last; ++p) dirtyPages_[p] = false;
        page = last + 1;
    }
    return ::fdatasync(fd_) == 0;
}

bool NorFlash::contains(std::uint32_t address, std::uint32_t length) const {
    const std::uint64_t offset = static_cast<std::uint64_t>(address) - kBase;
    return address >= kBase && length <= size_ && offset <= size_ - length;
}

bool NorFlash::read(std::uint32_t address, void* out, std::uint32_t length) const {
    if (!contains(address, length)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto* dst = static_cast<std::uint8_t*>(out);
    const std::uint32_t offset = address - kBase;
    if (readMapped(offset, length) ||
        ::pread(fd_, dst, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
        std::memcpy(dst, cells_ + offset, length);
    }
    for (std::uint32_t i = 0; i < length; ++i) dst[i] = static_cast<std::uint8_t>(~dst[i]);
    return true;
}

// A page of the mapping touched for the first time costs many times a read call (a start-up reads
// a header from each of hundreds of blocks): a page is read through the file until it is in the
// mapping, or has been read so often (word by word, as a verify does) that faulting it in is cheaper.
bool NorFlash::readMapped(std::uint32_t offset, std::uint32_t length) const {
    if (length == 0) return true;
    const std::uint32_t first = offset / kPageSize;
    const std::uint32_t last = (offset + length - 1) / kPageSize;
    bool mapped = true;
    for (std::uint32_t page = first; page <= last; ++page) {
        std::uint8_t& reads = pageReads_[page];
        if (reads < kMapped) ++reads;
        mapped = mapped && reads == kMapped;
    }
    return mapped;
}

void NorFlash::markMapped(std::uint32_t offset, std::uint32_t length) {
    if (length == 0) return;
    for (std::uint32_t page = offset / kPageSize; page <= (offset + length - 1) / kPageSize; ++page) {
        pageReads_[page] = kMapped;
    }
}

std::uint16_t NorFlash::readWord(std::uint32_t address) const {
    std::uint8_t b[2] = {0xFF, 0xFF};
    read(address & ~1u, b, 2);
    return load_be<std::uint16_t>(b);
}

bool NorFlash::programWord(std::uint32_t address, std::uint16_t value) {
    if ((address & 1u) != 0 || !contains(address, 2)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (!writeAllowed((address - kBase) / kSectorSize)) return false;
    const power_gate::Verdict verdict = power_gate::write("nor", address - kBase, 2);
    if (verdict.kind == power_gate::Verdict::Fail) return false;
    if (verdict.kind == power_gate::Verdict::Dropped || verdict.kind == power_gate::Verdict::Lost) return true;
    const int stored = verdict.kind == power_gate::Verdict::Torn ? static_cast<int>(std::min(verdict.keep, 2u)) : 2;
    std::uint8_t* cell = cells_ + (address - kBase);
    changed(address - kBase, 2);
    std::uint8_t want[2];
    store_be(want, value);
    bool ok = true;
    for (int i = 0; i < stored; ++i) {
        const std::uint8_t now = static_cast<std::uint8_t>(~cell[i] & want[i]);
        cell[i] = static_cast<std::uint8_t>(~now);
        ok = ok && now == want[i];
    }
    if (stored == 2) {
        journal(address - kBase, 2);
        return ok;
    }
    // A program cut short leaves some of the byte's cells unprogrammed: the bits meant to clear and
    // named by the flip stay set.
    if (verdict.flip != 0)
        cell[stored] = static_cast<std::uint8_t>(cell[stored] | (~want[stored] & ~verdict.flip & 0xFFu));
    journal(address - kBase, static_cast<std::uint32_t>(stored) + (verdict.flip != 0 ? 1u : 0u));
    power_gate::cut();
    return false;
}

bool NorFlash::program(std::uint32_t address, const void* bytes, std::uint32_t length) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    bool ok = (address & 1u) == 0;
    for (std::uint32_t i = 0; ok && i < length; i += 2) {
        const std::uint8_t pair[2] = {b[i], i + 1 < length ? b[i + 1] : std::uint8_t{0xFF}};
        ok = programWord(address + i, load_be<std::uint16_t>(pair));
    }
    return ok;
}

bool NorFlash::eraseSector(std::uint32_t address) {
    if (!contains(address, 1)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint32_t sector = (address - kBase) / kSectorSize;
    if (!writeAllowed(sector)) return false;
    const power_gate::Verdict verdict = power_gate::write("nor", sector * kSectorSize, kSectorSize);
    if (verdict.kind == power_gate::Verdict::Fail) return false;
    if (verdict.kind == power_gate::Verdict::Dropped || verdict.kind == power_gate::Verdict::Lost) return true;
    const bool torn = verdict.kind == power_gate::Verdict::Torn;
    const std::uint32_t erased = torn ? std::min(verdict.keep, kSectorSize) : kSectorSize;
    std::memset(cells_ + sector * kSectorSize, 0, erased);
    changed(sector * kSectorSize, erased);
    if (journal_ != nullptr) journal_->appendFill(MemoryJournal::kNor, sector * kSectorSize, 0, erased);
    if (torn) {
        // An erase cut short in a byte leaves the flip's bits of it as they were.
        if (erased < kSectorSize) {
            cells_[sector * kSectorSize + erased] &= verdict.flip;
            changed(sector * kSectorSize + erased, 1);
            journal(sector * kSectorSize + erased, 1);
        }
        power_gate::cut();
    }
    ++erases_[sector];
    return true;
}

std::uint32_t NorFlash::eraseCount(std::uint32_t address) const {
    if (!contains(address, 1)) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    return erases_[(address - kBase) / kSectorSize];
}

void NorFlash::setBadSector(std::uint32_t address, bool bad) {
    if (!contains(address, 1)) return;
    std::lock_guard<std::mutex> guard(lock_);
    bad_[(address - kBase) / kSectorSize] = bad;
}

void NorFlash::journal(std::uint32_t offset, std::uint32_t length) {
    if (journal_ != nullptr) journal_->append(MemoryJournal::kNor, offset, cells_ + offset, length);
}

void NorFlash::sync() {
    if (cells_ != nullptr && journal_ == nullptr) ::msync(cells_, size_, MS_SYNC);
}

}  // namespace hw
