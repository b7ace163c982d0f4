// The history manager's catalogue: start-up scan, file checks, ordering across the 24-bit wrap.
#include "history/dre_hist_mgr.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "history/history_fs.h"
#include "ios/ios.h"

namespace {

// Keeps a catalogue of the history files: a list of groups in ascending order, each with its own
// list of slices. Construction sets the capacity, checks the names and heads of the files found,
// inserts the accepted ones by sequence and then rotates the groups whose 24-bit sequence has
// wrapped, so that first is the oldest slice and last the newest. The scan must be complete before
// the rotation, because insertSorted relies on plain ascending order. Files whose check returns
// Unusable are deleted during the scan, while Foreign ones stay on disk unlisted.
constexpr std::size_t kMaxPath = 256;
constexpr std::size_t kPatternLength = 20;  // <I6>30<gg><s6>.uhh
constexpr u32 kSequenceSpace = 1u << 24;
// Eight groups of seven bits limit the start time to 56 bits.
constexpr int kMaxTickGroups = 8;
constexpr u8 kFileStart[] = {0xFE, 0x00, 0x55, 0x48, 0x48, 0x00};

}  // namespace

DreHistMgr::DreHistMgr(u32 instrumentId, long memSizeGuide, const char* directory, bool directoryMode,
                       DreHistServices services)
    : instrumentId_(instrumentId & 0xFFFFFF),
      memSizeGuide_(memSizeGuide),
      directory_(directory),
      directoryMode_(directoryMode),
      services_(services) {
    setMemSizeGuide(memSizeGuide);
    if (!history::isDirectory(directory_)) {
        history::ensureDirectory(directory_);
        return;
    }
    scan();
    orderSlices();
}

// Drops the lists but leaves the files on disk for the next start-up scan.
DreHistMgr::~DreHistMgr() { clear(false); }

// A positive guide is the capacity itself. Zero or a negative guide means the volume's size less
// that reserve: -1000000 on a volume of 8000000 bytes gives 7000000. If the volume cannot be
// queried, the capacity is 0.
void DreHistMgr::setMemSizeGuide(long guide) {
    memSizeGuide_ = guide;
    if (guide > 0) {
        capacity_ = static_cast<u32>(guide);
        return;
    }
    ios::FsStat fs;
    u64 size = 0;
    if (ios::iosStatfs(directory_.c_str(), &fs) == 0) size = u64{fs.blockSize} * fs.totalBlocks;
    // Widened before the negation, so that even the lowest value of a 32-bit long can be negated
    // without overflow.
    const u64 reserve = static_cast<u64>(-static_cast<i64>(guide));
    if (size > reserve) size -= reserve;
    // A volume of 4 GiB or more is held at the largest u32 value instead of wrapping to a small
    // capacity.
    capacity_ = static_cast<u32>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
}

// The format is handed to printf with the path as its single argument, so it must contain exactly
// one %s.
void DreHistMgr::logFileError(const char* format, const char* path) { std::printf(format, path); }

void DreHistMgr::scan() {
    for (const std::string& name : history::listDirectory(directory_)) {
        if (name.empty() || name[0] == '.') continue;
        const std::string path = directory_ + "/" + name;
        // Paths of 256 characters or more are passed over, neither listed nor deleted here.
        if (path.size() >= kMaxPath) continue;
        if (!directoryMode_) {
            if (checkAndAddFile(path, directory_.size() + 1) == Check::Unusable) {
                std::printf("DELETING UNUSABLE HISTORY FILE:");
                history::forceRemove(path);
            }
            continue;
        }
        // In directory mode only subdirectories belong at this level; anything else is removed
        // without a look at its name.
        if (!history::isDirectory(path)) {
            std::printf("DELETING UNUSABLE HISTORY FILE OR SUBDIRECTORY:");
            history::forceRemove(path);
            continue;
        }
        if (!scanDirectory(path)) {
            std::printf("DELETING UNUSABLE HISTORY SUBDIRECTORY:");
            history::forceRemove(path);
        }
    }
}

// Checks every file of a subdirectory; false when it held nothing worth keeping.
bool DreHistMgr::scanDirectory(const std::string& dir) {
    bool keep = false;
    for (const std::string& name : history::listDirectory(dir)) {
        if (name.empty() || name[0] == '.') continue;
        const std::string path = dir + "/" + name;
        if (path.size() >= kMaxPath) continue;
        switch (checkAndAddFile(path, dir.size() + 1)) {
            case Check::Accepted:
            // A foreign file also keeps its subdirectory, since removing the directory would take
            // that file with it.
            case Check::Foreign: keep = true; break;
            case Check::Unusable:
                std::printf("DELETING UNUSABLE HISTORY FILE:");
                history::forceRemove(path);
                break;
        }
    }
    return keep;
}

// Checks the name first and then the head of the file, and adds a slice only when both hold. Both
// scan loops delete the file on Unusable, so a new failure path here also means a deletion.
DreHistMgr::Check DreHistMgr::checkAndAddFile(const std::string& path, std::size_t nameOffset) {
    const char* name = path.c_str() + nameOffset;
    const std::size_t length = path.size() - nameOffset;
    auto fail = [&](const char* format) {
        logFileError(format, path.c_str());
        return Check::Unusable;
    };
    if (length < kPatternLength) return fail("ERROR History file %s name too short\n");
    // The fixed tail is found from the end, since the texts before it vary in length. In
    // 12345630010000AB.uhh the offsets 0, 6, 8, 10 and 16 give id 123456, number 30, group 01,
    // sequence 0000AB and the dot.
    const char* pattern = name + length - kPatternLength;
    if (pattern[16] != '.' || strncasecmp(pattern + 17, "uhh", 3) != 0)
        return fail("ERROR History file %s ext invalid\n");
    u32 id = 0, number = 0, group = 0, sequence = 0;
    if (!DreHistMgr::parseNumber(pattern, 6, &id)) return fail("ERROR History file %s inst no. mismatch\n");
    if (id != instrumentId_) {
        // Another instrument's history (a board swap, a copied volume) is never ours to delete.
        logFileError("ERROR History file %s inst no. mismatch (left in place)\n", path.c_str());
        return Check::Foreign;
    }
    if (!DreHistMgr::parseNumber(pattern + 6, 2, &number)) return fail("ERROR History file %s UHH no. invalid\n");
    if (!DreHistMgr::parseNumber(pattern + 8, 2, &group)) return fail("ERROR History file %s group no. invalid\n");
    if (!DreHistMgr::parseNumber(pattern + 10, 6, &sequence)) return fail("ERROR History file %s seq no. invalid\n");

    const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("ERROR DreHistMgr::checkAndAddFile can't open %s\n");
    const long size = ios::iosLseek(fd, 0, SEEK_END);
    f64 start = 0;
    // Problems in the content are noted here and not returned at once, so that every path reaches
    // the iosClose below.
    const char* problem = nullptr;
    // An empty file skips the content checks and is accepted with start time 0.
    if (size > 0) {
        u8 head[64];
        ios::iosLseek(fd, 0, SEEK_SET);
        // 64 bytes are ample: six start bytes, one value of up to two bytes and eight tick bytes
        // of up to two each make 24.
        const long got = ios::iosRead(fd, reinterpret_cast<char*>(head), sizeof head);
        const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
        std::size_t pos = sizeof kFileStart;
        if (n < pos || std::memcmp(head, kFileStart, pos) != 0) {
            problem = "ERROR History file %s start chars invalid\n";
        } else if (pos >= n) {
            problem = "ERROR History file %s truncated\n";
        } else if (head[pos] == 0xFE && (pos + 1 >= n || (head[pos + 1] != 0xFC && head[pos + 1] != 0xFD))) {
            problem = "ERROR History file %s truncated\n";
        } else {
            // Steps over one value, which takes two bytes when it is escaped.
            pos += head[pos] == 0xFE ? 2 : 1;
            u64 ticks = 0;
            bool done = false;
            for (int g = 0; g < kMaxTickGroups && problem == nullptr && !done; ++g) {
                if (pos >= n) {
                    problem = "ERROR History file %s truncated\n";
                    break;
                }
                u8 b = head[pos++];
                if (b == 0xFE) {
                    if (pos >= n) {
                        problem = "ERROR History file %s truncated\n";
                        break;
                    }
                    const u8 e = head[pos++];
                    if (e != 0xFC && e != 0xFD) {
                        problem = "ERROR History file %s bad escape sequence\n";
                        break;
                    }
                    // Undoes the escape: FE FC stands for FE, and FE FD for FF.
                    b = static_cast<u8>(e + 2);
                }
                // Seven bits per byte, lowest first, with the top bit set while more follow: AC 02
                // gives 44 + 256 = 300.
                ticks |= static_cast<u64>(b & 0x7F) << (7 * g);
                done = (b & 0x80) == 0;
            }
            // The eighth byte still announced another, so the value has no end within the limit.
            if (problem == nullptr && !done) problem = "ERROR History file %s bad escape sequence\n";
            start = static_cast<f64>(ticks);
        }
    }
    ios::FileStat st;
    const bool statOk = ios::iosFstat(fd, &st) == 0;
    ios::iosClose(fd);
    if (size < 0) return fail("ERROR DreHistMgr::checkAndAddFile can't open %s\n");
    if (problem != nullptr) return fail(problem);

    auto* slice = new DRE_SLICE_T;
    slice->path = path;
    slice->nameOffset = nameOffset;
    slice->size = static_cast<u32>(size);
    slice->sequence = sequence;
    slice->startTime = start;
    // A failed iosFstat costs only the attributes; the slice is still listed.
    slice->attributes = statOk ? st.attributes : 0;
    insertSorted(locateGroupHist(static_cast<u8>(group)), slice);
    return Check::Accepted;
}

// Needs a list in ascending order and keeps it so: 7 goes into 3, 5, 9 behind 5. A sequence that
// is already present gets the new slice in front of the old one.
void DreHistMgr::insertSorted(DRE_GROUP_HIST_T* hist, DRE_SLICE_T* slice) {
    slice->group = hist;
    DRE_SLICE_T* after = nullptr;
    for (DRE_SLICE_T* s = hist->first; s != nullptr && s->sequence < slice->sequence; s = s->next) after = s;
    slice->prev = after;
    slice->next = after != nullptr ? after->next : hist->first;
    if (slice->next != nullptr) slice->next->prev = slice;
    if (after != nullptr) {
        after->next = slice;
    } else {
        hist->first = slice;
    }
    if (slice->next == nullptr) hist->last = slice;
    ++hist->sliceCount;
    hist->totalSize += slice->size;
}

// A group's slices are in ascending sequence order after the scan; when the numbers wrapped past
// FFFFFF the oldest is the one after the largest gap.
void DreHistMgr::orderSlices() {
    for (DRE_GROUP_HIST_T* h = histories_; h != nullptr; h = h->next) {
        if (h->sliceCount < 2) continue;
        // With 000001, 000002, FFFFFE, FFFFFF the largest step is FFFFFC, while the step from last
        // round to first is only 2. The order becomes FFFFFE, FFFFFF, 000001, 000002.
        u32 largest = 0;
        DRE_SLICE_T* afterLargest = nullptr;
        for (DRE_SLICE_T* s = h->first; s->next != nullptr; s = s->next) {
            const u32 step = s->next->sequence - s->sequence;
            if (step > largest) {
                largest = step;
                afterLargest = s->next;
            }
        }
        const u32 wrapStep = h->first->sequence + kSequenceSpace - h->last->sequence;
        // If the step across the wrap is the largest or equal, the ascending order is already the
        // age order.
        if (largest <= wrapStep || afterLargest == nullptr) continue;
        // Rotate: the old tail goes in front of the old head.
        DRE_SLICE_T* newLast = afterLargest->prev;
        // afterLargest was reached through a next pointer, so it has a predecessor and newLast is
        // not null.
        h->last->next = h->first;
        h->first->prev = h->last;
        newLast->next = nullptr;
        afterLargest->prev = nullptr;
        h->first = afterLargest;
        h->last = newLast;
    }
}

DRE_GROUP_HIST_T* DreHistMgr::findGroup(u8 group) const {
    for (DRE_GROUP_HIST_T* h = histories_; h != nullptr; h = h->next) {
        if (h->group == group) return h;
    }
    return nullptr;
}

// Returns the group's entry, creating it when absent. Walking by the address of the link lets a
// new entry go in at the head or in the middle with the same code, and the list stays ascending.
DRE_GROUP_HIST_T* DreHistMgr::locateGroupHist(u8 group) {
    DRE_GROUP_HIST_T** link = &histories_;
    while (*link != nullptr && (*link)->group < group) link = &(*link)->next;
    if (*link != nullptr && (*link)->group == group) return *link;
    auto* h = new DRE_GROUP_HIST_T;
    h->group = group;
    h->next = *link;
    *link = h;
    return h;
}

DRE_SLICE_T* DreHistMgr::latestSlice(u8 group) const {
    const DRE_GROUP_HIST_T* h = findGroup(group);
    return h != nullptr ? h->last : nullptr;
}

// A group without an entry is ignored; none is created for it.
void DreHistMgr::markGroupRecording(u8 group, bool recording) {
    if (DRE_GROUP_HIST_T* h = findGroup(group)) h->recording = recording ? 1 : 0;
}

void DreHistMgr::clear(bool removeFiles) {
    DRE_GROUP_HIST_T** link = &histories_;
    while (*link != nullptr) {
        DRE_GROUP_HIST_T* h = *link;
        DRE_SLICE_T* s = h->first;
        while (s != nullptr) {
            // Read before unlinkSlice takes s off the list.
            DRE_SLICE_T* next = s->next;
            if (removeFiles && !removeFile(s)) {
                s->undeletable = true;  // listed still, so its bytes are not lost from view
            } else {
                unlinkSlice(s);
            }
            s = next;
        }
        // A group survives only while it still has undeletable slices. After a removal link stays
        // put, because it already leads to the next group.
        if (h->first == nullptr) {
            *link = h->next;
            delete h;
        } else {
            link = &h->next;
        }
    }
}

// The starting sequence is cut to the 24 bits that a file name can hold, so 0x1000005 becomes 5.
void DreHistMgr::erase(u32 firstSequence) {
    firstSequence_ = firstSequence & 0xFFFFFF;
    clear(true);
}
