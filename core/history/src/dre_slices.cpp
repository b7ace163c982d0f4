// New slices, deletion of the oldest, truncation when space runs short, emptied groups and the
// archive attributes of history files.
#include <fcntl.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "history/dre_hist_mgr.h"
#include "history/history_fs.h"
#include "ios/ios.h"

namespace {

// Sequence numbers run from 0 to 0xFFFFFF and wrap, so 0xFFFFFF + 1 becomes 0 again.
constexpr u32 kSequenceMask = 0xFFFFFF;

// nameOffset is where the file name starts in the path, and the one character before it is dropped
// as well: "/a/b/f" with offset 5 gives "/a/b". An offset of 0 gives an empty string.
std::string directoryOf(const DRE_SLICE_T* slice) {
    return slice->path.substr(0, slice->nameOffset > 0 ? slice->nameOffset - 1 : 0);
}

}  // namespace

DRE_SLICE_T* DreHistMgr::appendSlice(u8 group, bool newSegment, f64 startTime, const char16be* descriptor,
                                     const char16be* batchName, i32 zoneOffsetMs) {
    return appendSlice(locateGroupHist(group), newSegment, startTime, descriptor, batchName, zoneOffsetMs);
}

// Links a new slice in as the group's last one and returns it. The list owns the object, and
// unlinkSlice deletes it. The file on disk is left to the caller, as emptyGroupHist shows.
DRE_SLICE_T* DreHistMgr::appendSlice(DRE_GROUP_HIST_T* hist, bool newSegment, f64 startTime, const char16be* descriptor,
                                     const char16be* batchName, i32 zoneOffsetMs) {
    // Used as it stands only when the group has no slice yet; otherwise numbering goes on from the
    // last slice.
    u32 sequence = firstSequence_;
    if (hist->last != nullptr) {
        sequence = hist->last->sequence;
        // A new segment skips one number, which makes its start visible in the numbering: after 7
        // comes 8 in the same segment but 9 in a new one. The skipped number is checked against
        // the oldest slice too.
        for (int step = 0; step < (newSegment ? 2 : 1); ++step) {
            sequence = (sequence + 1) & kSequenceMask;
            // The 24-bit space is full: the oldest number is taken again.
            if (hist->first != nullptr && hist->first->sequence == sequence) deleteEarliest(hist, true);
        }
    }
    auto* slice = new DRE_SLICE_T;
    slice->sequence = sequence;
    slice->startTime = startTime;
    constructFilename(slice, hist->group, descriptor, batchName, zoneOffsetMs);
    slice->group = hist;
    slice->prev = hist->last;
    if (hist->last != nullptr) {
        hist->last->next = slice;
    } else {
        hist->first = slice;
    }
    hist->last = slice;
    ++hist->sliceCount;
    return slice;
}

// Takes the slice out of its group's list and counters and deletes the object, but leaves the file
// alone. The pointer is dead afterwards, so a caller walking the list must fetch next beforehand.
void DreHistMgr::unlinkSlice(DRE_SLICE_T* slice) {
    DRE_GROUP_HIST_T* h = slice->group;
    if (slice->prev != nullptr) {
        slice->prev->next = slice->next;
    } else {
        h->first = slice->next;
    }
    if (slice->next != nullptr) {
        slice->next->prev = slice->prev;
    } else {
        h->last = slice->prev;
    }
    // The subtraction is clamped because the total is unsigned: a slice of 150 in a total of 100
    // leaves 0 instead of wrapping to a huge value.
    h->totalSize -= slice->size <= h->totalSize ? slice->size : h->totalSize;
    --h->sliceCount;
    delete slice;
}

// False means that the file itself would not go. In directory mode a directory left without files
// is removed too, but the outcome of that does not change the result.
bool DreHistMgr::removeFile(DRE_SLICE_T* slice) {
    if (!history::forceRemove(slice->path)) return false;
    if (directoryMode_) {
        const std::string dir = directoryOf(slice);
        bool empty = true;
        // Names starting with a dot, such as "." and "..", do not count as content. Any other name
        // keeps the directory.
        for (const std::string& name : history::listDirectory(dir)) empty = empty && !name.empty() && name[0] == '.';
        if (empty) history::forceRemove(dir);
    }
    return true;
}

// Removes one slice, file first and list entry second, so a refused file stays listed. force
// overrides the archive lock only, not the protection of the file being written. A locked slice
// ends the attempt; the search does not move on to a younger one.
bool DreHistMgr::deleteEarliest(DRE_GROUP_HIST_T* hist, bool force) {
    // The oldest slice that may still go; one that refused removal in this run is passed over.
    DRE_SLICE_T* slice = hist->first;
    while (slice != nullptr && slice->undeletable) slice = slice->next;
    if (slice == nullptr) return false;
    if (slice->archiveLock != 0 && !force) return false;
    if (hist->recording != 0 && slice == hist->last) return false;  // the file being written
    if (!removeFile(slice)) {
        if (!removeFile(slice)) {
            std::printf("DRE Failed to remove <%s>\n", slice->path.c_str());
            // The mark makes later calls start with the next slice, so one stubborn file does not
            // block the group.
            slice->undeletable = true;
            return false;
        }
        std::printf("DRE took 2 attempts to remove <%s>\n", slice->path.c_str());
    }
    // The alarms tell that a file was lost before it was archived: its mark for a route the group
    // uses was still set. This has to come before unlinkSlice, which deletes the slice whose
    // attributes are read.
    if (services_.systemAlarm != nullptr) {
        if (hist->archiveToFtp != 0 && (slice->attributes & kDreAttrFtp) != 0)
            services_.systemAlarm(kDreAlarmFtpFileLost, 1);
        if (hist->archiveToUsb != 0 && (slice->attributes & kDreAttrUsb) != 0)
            services_.systemAlarm(kDreAlarmMediaFileLost, 1);
    }
    unlinkSlice(slice);
    return true;
}

void DreHistMgr::emptyGroup(u8 group) {
    if (DRE_GROUP_HIST_T* h = findGroup(group)) emptyGroupHist(h);
}

// Leaves the group with one empty file, which keeps its numbering across restarts. True when
// an older file was removed.
bool DreHistMgr::emptyGroupHist(DRE_GROUP_HIST_T* hist) {
    // A group whose files hold nothing is already in the wanted state. A group with no slice at
    // all goes on and gets its one file.
    if (hist->first != nullptr && hist->totalSize == 0) return false;
    // The new file comes before the removals, so the numbering continues from the old last slice:
    // 7 is followed by 9.
    DRE_SLICE_T* fresh = appendSlice(hist, true, 0, nullptr, nullptr, 0);
    if (!(directoryMode_ ? history::ensureDirectory(directoryOf(fresh)) : true) ||
        !history::createEmptyFile(fresh->path)) {
        unlinkSlice(fresh);  // no file behind it
        return false;
    }
    bool freed = false;
    DRE_SLICE_T* s = hist->first;
    while (s != fresh) {
        // Saved now because unlinkSlice deletes s.
        DRE_SLICE_T* next = s->next;
        if (!s->undeletable && removeFile(s)) {
            unlinkSlice(s);
            freed = true;
        } else {
            s->undeletable = true;
        }
        s = next;
    }
    hist->dataRate = 0;
    hist->headerSize = 0;
    hist->bytesPerSample = 0;
    return freed;
}

// The sign of the guide selects the rule. A guide of -5000000 means short once 5,000,000 bytes or
// fewer are free on the file system; 20000000 means short once the histories total that much. Too
// many files counts as short in both cases.
bool DreHistMgr::spaceShort(u32 files, u32 total) const {
    if (files > kDreMaxFiles) return true;
    if (memSizeGuide_ < 0) {
        ios::FsStat fs;
        // When the free space cannot be read, nothing is deleted on a guess.
        if (ios::iosStatfs(directory_.c_str(), &fs) != 0) return false;
        // Widened before multiplying: 4096 bytes times 2,000,000 blocks is 8,192,000,000, more
        // than 32 bits hold.
        const u64 freeBytes = u64{fs.blockSize} * fs.freeBlocks;
        return freeBytes <= static_cast<u64>(-static_cast<i64>(memSizeGuide_));
    }
    return total >= static_cast<u64>(memSizeGuide_);
}

// Makes at most one successful removal per call and returns true for it, so a caller that needs
// enough space repeats the call until it returns false. False means either that space suffices or
// that nothing more can go.
bool DreHistMgr::checkTruncation() {
    // Groups that refused during this call. Each failed pass adds one, so the loop runs out of
    // candidates and ends.
    std::vector<const DRE_GROUP_HIST_T*> excluded;
    auto isExcluded = [&](const DRE_GROUP_HIST_T* h) {
        for (const auto* e : excluded) {
            if (e == h) return true;
        }
        return false;
    };
    for (;;) {
        u32 files = 0, total = 0;
        DRE_GROUP_HIST_T *first = nullptr, *second = nullptr, *third = nullptr;
        f64 secondHeld = 0, thirdHeld = 0;
        for (DRE_GROUP_HIST_T* h = histories_; h != nullptr; h = h->next) {
            files += h->sliceCount;
            total += h->totalSize;
            if (isExcluded(h)) continue;
            // Groups not recording give way first, the largest before the others. Then come
            // recording groups with three or more files, then those with two. A recording group
            // with a single file is never chosen, since that file is in use.
            if (h->recording == 0) {
                if (h->totalSize > 0 && (first == nullptr || h->totalSize > first->totalSize)) first = h;
            } else if (h->sliceCount >= 2) {
                // Roughly the number of samples held, so groups are compared by length of history
                // and not by bytes: 600,000 bytes at 19 per sample (30,000) outrank 1,000,000 at
                // 99 (10,000). The added 1 avoids a division by zero.
                const f64 held = static_cast<f64>(h->totalSize) / (h->bytesPerSample + 1.0);
                if (h->sliceCount >= 3 && (second == nullptr || held > secondHeld)) {
                    second = h;
                    secondHeld = held;
                } else if (h->sliceCount == 2 && (third == nullptr || held > thirdHeld)) {
                    third = h;
                    thirdHeld = held;
                }
            }
        }
        if (!spaceShort(files, total)) return false;
        DRE_GROUP_HIST_T* candidate = first != nullptr ? first : (second != nullptr ? second : third);
        if (candidate == nullptr) {
            std::printf("!!!! DRE unable to truncate !!!!\n");
            return false;
        }
        bool freed = false;
        // The only file of an idle group is replaced by an empty one instead of just deleted,
        // which keeps the numbering. emptyGroupHist does not look at the archive lock, so it is
        // tested here.
        if (candidate == first && first->sliceCount < 2) {
            if (first->first == nullptr || first->first->archiveLock == 0) freed = emptyGroupHist(first);
        } else {
            freed = deleteEarliest(candidate, false);
        }
        if (freed) return true;
        // Refused (an archive lock, or a file that would not go): try the other groups.
        excluded.push_back(candidate);
    }
}

// Brings the archive marks of the open file and of its slice into line with the routes known for
// the group. slice->group must be set.
bool DreHistMgr::setArchiveAttributes(int fd, DRE_SLICE_T* slice) {
    ios::FileStat st;
    if (ios::iosFstat(fd, &st) != 0) return false;
    // Starting from the attributes on the file keeps the bits that have nothing to do with
    // archiving.
    u8 attributes = st.attributes, provisional = slice->provisionalMarks;
    const DRE_GROUP_HIST_T& g = *slice->group;
    for (const auto& [mark, archived] :
         {std::pair{kDreAttrFtp, g.archiveToFtp}, std::pair{kDreAttrUsb, g.archiveToUsb}}) {
        if ((g.archiveRoutesKnown & mark) == 0) {
            // Until the archiver has said whether the group goes this way (it says after recording
            // began), a file is marked for it: a run stopped before then loses no file's archive.
            attributes |= mark;
            provisional |= mark;
        } else if ((provisional & mark) != 0) {
            // The route is now known, so the provisional mark is settled: it stays if the group is
            // archived that way and is cleared if not. Either way it is no longer provisional.
            attributes = static_cast<u8>(archived != 0 ? attributes | mark : attributes & ~mark);
            provisional = static_cast<u8>(provisional & ~mark);
        } else if (archived != 0) {
            attributes |= mark;
        }
    }
    // The slice is updated only after the file has accepted the change. On failure the provisional
    // marks remain and a later pass tries again.
    if (ios::iosIoctl(fd, ios::kFioAttribSet, attributes) != 0) return false;
    slice->attributes = attributes;
    slice->provisionalMarks = provisional;
    return true;
}

void DreHistMgr::setArchiveAttributesActiveSlices() {
    for (DRE_GROUP_HIST_T* h = histories_; h != nullptr; h = h->next) {
        for (DRE_SLICE_T* s = h->first; s != nullptr; s = s->next) {
            // Only files with unsettled marks and the active last file need work; the others are
            // not opened.
            if (s->provisionalMarks == 0 && (s != h->last || s->active == 0)) continue;
            const int fd = ios::iosOpen(s->path.c_str(), O_RDONLY);
            if (fd < 0) continue;
            setArchiveAttributes(fd, s);
            ios::iosClose(fd);
        }
    }
}
