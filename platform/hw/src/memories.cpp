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
#include "base/durable_file.h"
#include "base/power_gate.h"
#include "memory_journal.h"

namespace hw {
namespace {

// A memory file, open.
struct Opened {
    int fd = -1;
    bool created = false;
    bool reserved = true;
};

// Reserves the file's whole size on the disk; false (errno set) when the disk has no room.
bool reserveWhole(int fd, std::uint32_t size) {
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    errno = rc;
    return rc == 0;
}

// Makes a new memory file of size bytes at path: written beside it (reserved, then filled by
// fillNew through its descriptor), synced and renamed into place, so that no start finds one half
// made. False with a message.
bool makeFile(const std::string& path, std::uint32_t size, bool reserve, const std::function<bool(int fd)>& fillNew,
              std::string* error) {
    const std::string temporary = durable_file::temporaryOf(path);
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!(reserve ? reserveWhole(fd, size) : ::ftruncate(fd, size) == 0)) {
        *error = "no room on the host's disk for a new " + path + " of " + std::to_string(size) +
                 " bytes: " + std::strerror(errno);
    } else if (fillNew && !fillNew(fd)) {
        *error = "cannot write the new " + path + ": " + std::strerror(errno);
    } else if (::fdatasync(fd) != 0) {
        *error = "cannot make " + path + ": " + std::strerror(errno);
    } else {
        ::close(fd);
        if (durable_file::renameSynced(temporary, path)) return true;
        *error = "cannot make " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
}

// Opens a file of exactly size bytes. A missing file is a new memory and is made (it reads 0); a
// file of any other size, an empty one too, is kept as it is and refused, since shrinking or
// growing it would lose or invent what the instrument saved. sizeKey names the board.toml key of
// the size. The file is never mapped: on a disk without room a page of a mapping that the disk
// cannot give (on a tmpfs even to read a hole) is a fault, where a read or write call fails.
Opened openFile(const std::string& path, std::uint32_t size, const char* sizeKey, std::string* error, bool reserve,
                const std::function<bool(int fd)>& fillNew = {}) {
    Opened f;
    durable_file::removeLeftover(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (!makeFile(path, size, reserve, fillNew, error)) return {};
        f.created = true;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno) +
                 "; restore the file, or move it aside to start as a new instrument";
        return {};
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file; restore it, or move it aside to start as a new instrument";
        ::close(fd);
        return {};
    }
    const auto found = static_cast<std::uint64_t>(st.st_size);
    if (found != size) {
        *error = path + " is " + std::to_string(found) + " bytes but board.toml's " + sizeKey + " is " +
                 std::to_string(size) + ": restore the file, put the size back in board.toml, or move " + path +
                 " aside to start as a new instrument";
        ::close(fd);
        return {};
    }
    // A file made sparse before its space was reserved gets it now, when the disk has it.
    if (reserve && !f.created) f.reserved = reserveWhole(fd, size);
    f.fd = fd;
    return f;
}

// The memory itself: anonymous pages of the process, given on first touch.
std::uint8_t* processMemory(std::uint32_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

bool readAll(int fd, std::uint8_t* out, std::uint32_t length, std::uint32_t offset) {
    return durable_file::preadAll(fd, out, length, static_cast<off_t>(offset));
}

// Tasks may store into the battery-backed RAM while a checkpoint copies it. A store the copy catches
// halfway is completed by its journal record, which the checkpoint's hold of the journal keeps back
// until the journal is emptied, so the copy is read as the hardware would be, a byte at a time,
// outside the race detector's view.
__attribute__((no_sanitize("thread"))) void copyCells(std::uint8_t* to, const volatile std::uint8_t* from,
                                                      std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

constexpr std::uint32_t kPageBytes = 4096;

// The runs of set entries of a page list: write(first, count) for each, until one fails.
bool eachRun(const std::vector<bool>& pages,
             const std::function<bool(std::uint32_t first, std::uint32_t count)>& write) {
    for (std::uint32_t page = 0; page < pages.size();) {
        if (!pages[page]) {
            ++page;
            continue;
        }
        std::uint32_t last = page;
        while (last + 1 < pages.size() && pages[last + 1]) ++last;
        if (!write(page, last - page + 1)) return false;
        page = last + 1;
    }
    return true;
}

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

bool Sram::open(const std::string& path, std::uint32_t size, std::string* error, const MemoryFileOptions& options) {
    const Opened f = openFile(path, size, "memory.sram_size", error, options.reserve);
    if (f.fd < 0) return false;
    fd_ = f.fd;
    created_ = f.created;
    reserved_ = f.reserved;
    size_ = size;
    data_ = processMemory(size);
    if (data_ == nullptr || !readAll(fd_, data_, size_, 0)) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    onDisk_.assign(data_, data_ + size_);
    journal_ = options.journal;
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

// The pages that differ from what the file holds, found by comparing the two: what was written
// through the journal and what a few writers store without it (the boot line) alike.
bool Sram::writeBack() {
    std::vector<std::uint8_t> now(size_);
    copyCells(now.data(), data_, size_);
    std::vector<bool> pages((size_ + kPageBytes - 1) / kPageBytes, false);
    for (std::uint32_t p = 0; p < pages.size(); ++p) {
        const std::uint32_t from = p * kPageBytes;
        pages[p] = std::memcmp(now.data() + from, onDisk_.data() + from, std::min(kPageBytes, size_ - from)) != 0;
    }
    return eachRun(pages, [&](std::uint32_t first, std::uint32_t count) {
        const std::uint32_t from = first * kPageBytes;
        const std::uint32_t to = std::min((first + count) * kPageBytes, size_);
        if (!durable_file::writeAllAt(fd_, now.data() + from, to - from, from)) return false;
        std::memcpy(onDisk_.data() + from, now.data() + from, to - from);
        return true;
    });
}

bool Sram::syncBack() { return durable_file::datasync(fd_); }

void Sram::sync() {
    if (data_ != nullptr && journal_ == nullptr && writeBack()) syncBack();
}

NorFlash::~NorFlash() {
    if (cells_ != nullptr) {
        if (journal_ == nullptr) sync();
        ::munmap(cells_, size_);
        ::close(fd_);
    }
}

bool NorFlash::open(const std::string& path, std::uint32_t size, std::string* error, const NorImageFill& fillNew,
                    const MemoryFileOptions& options) {
    // The file holds the complement: an erased cell is 0 on disk.
    auto fill = [&fillNew, size](int fd) {
        bool written = true;
        fillNew(size, [fd, size, &written](std::uint32_t address, const void* bytes, std::uint32_t length) {
            const std::uint64_t offset = static_cast<std::uint64_t>(address) - kBase;
            if (address < kBase || offset + length > size) {
                errno = EINVAL;
                written = false;
                return;
            }
            std::vector<std::uint8_t> cells(static_cast<const std::uint8_t*>(bytes),
                                            static_cast<const std::uint8_t*>(bytes) + length);
            for (std::uint8_t& c : cells) c = static_cast<std::uint8_t>(~c);
            written = written && ::pwrite(fd, cells.data(), cells.size(), static_cast<off_t>(offset)) ==
                                     static_cast<ssize_t>(cells.size());
        });
        return written;
    };
    const Opened f = openFile(path, size, "memory.nor_size", error, options.reserve,
                              fillNew ? std::function<bool(int)>(fill) : nullptr);
    if (f.fd < 0) return false;
    fd_ = f.fd;
    cells_ = processMemory(size);
    if (cells_ == nullptr) {
        *error = "cannot hold " + path + " in memory: " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    created_ = f.created;
    reserved_ = f.reserved;
    size_ = size;
    erases_.assign(size / kSectorSize, 0);
    bad_.assign(size / kSectorSize, false);
    pageReads_.assign((size + kPageSize - 1) / kPageSize, 0);
    journal_ = options.journal;
    dirtyPages_.assign(pageReads_.size(), false);
    return true;
}

void NorFlash::changing(std::uint32_t offset, std::uint32_t length, bool overwritten) {
    if (length == 0) return;
    const std::uint64_t end = std::uint64_t{offset} + length;
    for (std::uint32_t page = offset / kPageSize; page <= (offset + length - 1) / kPageSize; ++page) {
        // A page the change covers whole needs nothing of the file when it is overwritten.
        const bool whole =
            overwritten && std::uint64_t{page} * kPageSize >= offset && (std::uint64_t{page} + 1) * kPageSize <= end;
        if (pageReads_[page] != kInMemory && !whole) loadPage(page);
        pageReads_[page] = kInMemory;
        dirtyPages_[page] = true;
    }
}

void NorFlash::apply(std::uint32_t offset, const std::uint8_t* cells, std::uint32_t length, std::uint8_t fill) {
    if (offset >= size_ || length > size_ - offset) return;
    std::lock_guard<std::mutex> guard(lock_);
    changing(offset, length, true);
    if (cells != nullptr) {
        std::memcpy(cells_ + offset, cells, length);
    } else {
        std::memset(cells_ + offset, fill, length);
    }
}

void NorFlash::holdWrites(const std::function<void()>& f) {
    std::lock_guard<std::mutex> guard(lock_);
    f();
}

bool NorFlash::writeBackHeld() {
    return eachRun(dirtyPages_, [this](std::uint32_t first, std::uint32_t count) {
        const std::uint32_t from = first * kPageSize;
        const std::uint32_t to = std::min((first + count) * kPageSize, size_);
        if (!durable_file::writeAllAt(fd_, cells_ + from, to - from, from)) return false;
        for (std::uint32_t p = first; p < first + count; ++p) dirtyPages_[p] = false;
        return true;
    });
}

bool NorFlash::syncBack() { return durable_file::datasync(fd_); }

bool NorFlash::contains(std::uint32_t address, std::uint32_t length) const {
    const std::uint64_t offset = static_cast<std::uint64_t>(address) - kBase;
    return address >= kBase && length <= size_ && offset <= size_ - length;
}

bool NorFlash::read(std::uint32_t address, void* out, std::uint32_t length) const {
    if (!contains(address, length)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto* dst = static_cast<std::uint8_t*>(out);
    const std::uint32_t offset = address - kBase;
    if (inMemory(offset, length) || !readAll(fd_, dst, length, offset)) std::memcpy(dst, cells_ + offset, length);
    for (std::uint32_t i = 0; i < length; ++i) dst[i] = static_cast<std::uint8_t>(~dst[i]);
    return true;
}

// A page is read from the file (a start-up reads a header from each of hundreds of blocks) until
// it is in memory: written, or read so often (word by word, as a verify does) that one read of the
// page costs less than further read calls.
bool NorFlash::inMemory(std::uint32_t offset, std::uint32_t length) const {
    if (length == 0) return true;
    bool all = true;
    for (std::uint32_t page = offset / kPageSize; page <= (offset + length - 1) / kPageSize; ++page) {
        std::uint8_t& reads = pageReads_[page];
        if (reads < kInMemory - 1) {
            ++reads;
            all = false;
        } else if (reads == kInMemory - 1) {
            loadPage(page);
        }
    }
    return all;
}

// What the file holds of the page into memory (a hole reads as zeros and takes no room).
void NorFlash::loadPage(std::uint32_t page) const {
    const std::uint32_t from = page * kPageSize;
    if (!readAll(fd_, cells_ + from, std::min(kPageSize, size_ - from), from))
        std::memset(cells_ + from, 0, std::min(kPageSize, size_ - from));
    pageReads_[page] = kInMemory;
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
    changing(address - kBase, 2);
    std::uint8_t* cell = cells_ + (address - kBase);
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
    changing(sector * kSectorSize, erased, true);
    std::memset(cells_ + sector * kSectorSize, 0, erased);
    if (journal_ != nullptr) journal_->appendFill(MemoryJournal::kNor, sector * kSectorSize, 0, erased);
    if (torn) {
        // An erase cut short in a byte leaves the flip's bits of it as they were.
        if (erased < kSectorSize) {
            changing(sector * kSectorSize + erased, 1);
            cells_[sector * kSectorSize + erased] &= verdict.flip;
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
    if (cells_ == nullptr || journal_ != nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (writeBackHeld()) syncBack();
}

}  // namespace hw
