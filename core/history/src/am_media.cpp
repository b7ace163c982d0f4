// The USB route: the stick's figures, making room on it, and copying the locked history files to it.
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/durable_file.h"
#include "history/am_archiver.h"
#include "history/fb_archiver.h"
#include "history/history_fs.h"
#include "ios/ios.h"
#include "queues/group_message.h"

namespace {

constexpr f64 kMegabyte = 1048576.0;
constexpr std::size_t kDeletablePathMax = 256;
// Tries for opening the temporary file, and for each block written to it.
constexpr int kWriteAttempts = 4;
constexpr u8 kCsv = 1, kBoth = 2;

// Only text is lowered, so tail must be given in lower case: "A.UHH" matches ".uhh".
bool endsWithNoCase(const std::string& text, const char* tail) {
    const std::size_t n = std::strlen(tail);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) return false;
    return true;
}

// Trailing slashes are dropped first: "a/b//" gives "b".
std::string lastComponent(const std::string& folder) {
    std::string f = folder;
    while (!f.empty() && f.back() == '/') f.pop_back();
    const std::size_t slash = f.find_last_of('/');
    return slash == std::string::npos ? f : f.substr(slash + 1);
}

// "/usb/x/CSV/" gives "/usb/x"; a folder without a slash gives an empty string.
std::string parentOf(const std::string& folder) {
    std::string f = folder;
    while (!f.empty() && f.back() == '/') f.pop_back();
    const std::size_t slash = f.find_last_of('/');
    return slash == std::string::npos ? std::string() : f.substr(0, slash);
}

// The name must have 16 characters, and the first 6 must parse to the instrument's id.
bool isOurHistoryFolder(const std::string& name, u32 id) {
    u32 value = 0;
    return name.size() == 16 && DreHistMgr::parseNumber(name.c_str(), 6, &value) && value == id;
}

// Makes one level, so the parent must exist. The second round looks again after a failed mkdir,
// which covers a folder that appeared in between; a plain file of that name fails both rounds.
bool am_mkdir(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        ios::FileStat st;
        if (ios::iosStat(path.c_str(), &st) == 0 && st.isDirectory) return true;
        if (ios::iosMkdir(path.c_str()) == 0) return true;
    }
    return false;
}

// A path of ours: a checked length and no step out of its folder.
bool pathFits(const std::string& path) { return path.size() <= kAmPathMax && path.find("..") == std::string::npos; }

}  // namespace

// Decides what may be removed from a stick that can also hold other files: the name, and for CSV
// the folders too, must carry this instrument's id. Whatever matches neither pattern is kept.
bool AM_Archiver::deletable(const std::string& folder, const std::string& name, u32 instrumentId) {
    if (folder.size() + 1 + name.size() > kDeletablePathMax) return false;
    if (endsWithNoCase(name, ".uhh")) {
        u32 id = 0;
        // The id is read 20 characters from the end: 16 characters and ".uhh". A prefix before
        // them does not matter.
        return name.size() >= 20 && DreHistMgr::parseNumber(name.c_str() + name.size() - 20, 6, &id) &&
               id == instrumentId;
    }
    if (endsWithNoCase(name, ".csv")) {
        std::string csv = lastComponent(folder);
        for (char& c : csv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A CSV file counts only inside a folder named CSV, in any case, whose parent is a history
        // folder of this instrument.
        return name.size() >= 41 && csv == "CSV" && isOurHistoryFolder(lastComponent(parentOf(folder)), instrumentId);
    }
    return false;
}

void AM_Archiver::getMediaStatus() {
    AM_RouteArchive& usb = routes_[AM_ROUTE_USB];
    // Taken before the next line overwrites the state; it is compared below to notice that a
    // missing stick has come back.
    const u8 noted = usb.state;
    if (usb.state != AM_SUSPENDED) usb.state = AM_READY;
    const bool demand = activeArchiveType_.load() == 0;
    const bool configured = config_.destination == AM_ROUTE_USB && config_.rate != 0;
    const u8* archiveTo = services_.live.archiveTo;
    ios::FsStat st;
    std::string root = services_.usb_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const bool readable = ios::iosStatfs(root.c_str(), &st) == 0;
    // In 64 bits: a 16 GiB stick must not wrap below the limit.
    const f64 size = readable ? static_cast<f64>(static_cast<u64>(st.blockSize) * st.totalBlocks) : 0;
    const f64 free = readable ? static_cast<f64>(static_cast<u64>(st.blockSize) * st.freeBlocks) : 0;
    // A stick above the size limit is handled as missing, with its figures set to 0.
    if (!readable || size > kAmMaxMediaBytes) {
        mediaSize_ = mediaFree_ = 0;
        if (services_.set_media_values != nullptr) services_.set_media_values(services_.context, 0, 0, 0);
        usb.state = AM_MEDIA_MISSING;
        // A configured USB archive always raises the alarm. For a demand archive an unreadable
        // stick does so only when archiveTo names the USB route, an oversized one in any case.
        if (configured || (demand && (!readable ? archiveTo != nullptr && *archiveTo == AM_ROUTE_USB : true)))
            alarm(kAmAlarmMediaMissing, true);
        return;
    }
    mediaSize_ = size;
    mediaFree_ = free;
    if (services_.set_media_values != nullptr) {
        // Turns free space into days of recording: 100 MB at 864 seconds per megabyte is 86400
        // seconds, so 1 day. Without the callback the figure is 0.
        const f64 perMb =
            services_.seconds_per_megabyte != nullptr ? services_.seconds_per_megabyte(services_.context) : 0;
        services_.set_media_values(services_.context, static_cast<f32>(size / kMegabyte),
                                   static_cast<f32>(free / kMegabyte),
                                   static_cast<f32>(free / kMegabyte * perMb / 86400.0));
    }
    // A stick that returns leaves the route suspended, not ready, and later calls here keep that
    // state.
    if (noted == AM_MEDIA_MISSING) {
        usb.state = AM_SUSPENDED;
        mediaLost_ = 0;
        sendGroupMessage(kAmMsgMediaInserted, kAllGroups);
    }
    alarm(kAmAlarmMediaMissing, false);
}

// Waits 8 rounds of 8 ticks per unit, so n = 5 is 320 ticks, and leaves early once stop is set.
// True means the route was not stopped.
bool AM_Archiver::mediaRouteWait(int n) {
    for (u32 i = 0; i < static_cast<u32>(n) * 8 && routes_[AM_ROUTE_USB].stop == 0; ++i) taskDelay(8);
    return routes_[AM_ROUTE_USB].stop == 0;
}

// Settles whether the next slice may be written. Only an unattended archive deletes old files, and
// only if onMediaFull is not 1. The result is the route's activity after the state was set, not a
// promise of needed bytes.
bool AM_Archiver::moreMediaSpace(f64 needed, bool demand) {
    AM_RouteArchive& usb = routes_[AM_ROUTE_USB];
    getMediaStatus();
    control_->updateFromArchiver(this, 2);
    if (mediaFree_ >= needed) {
        alarm(kAmAlarmMediaFull, false);
        return routeActive(AM_ROUTE_USB);
    }
    // copyHistoryFilesToMedia sets mayDelete_ for each run; it falls to 0 once nothing more could
    // be deleted.
    if (mayDelete_ == 0) return routeActive(AM_ROUTE_USB);
    if (demand) {
        mediaRouteWait(5);
        alarm(kAmAlarmMediaFull, true);
        usb.state = AM_MEDIA_FULL;
    } else if (config_.onMediaFull == 1) {
        usb.state = AM_MEDIA_FULL;
        alarm(kAmAlarmMediaFull, true);
    } else {
        const std::string archiveFolder = services_.usb_root + config_.usbRemotePath;
        // One deletion can remove several files or too few bytes, so the free space is measured
        // again each time. The stick may also be pulled out meanwhile, which getMediaStatus
        // reports as missing.
        while (mediaFree_ < needed && routeActive(AM_ROUTE_USB) && usb.state != AM_MEDIA_MISSING) {
            // False means nothing was removed; going on would loop without gaining space.
            if (!deleteOldestFile(archiveFolder)) {
                usb.state = AM_MEDIA_FULL;
                alarm(kAmAlarmMediaFull, true);
                mayDelete_ = 0;
                break;
            }
            getMediaStatus();
        }
    }
    return routeActive(AM_ROUTE_USB);
}

namespace {

// Below folder only, names beginning with '.' skipped.
template <typename Visit>
void walk(const std::string& folder, const Visit& visit, const std::function<bool()>& go) {
    // The names are iterated from a list, not from an open directory, so visit may delete files on
    // the way.
    for (const std::string& n : history::listDirectory(folder)) {
        // Asked before each entry at every depth, so a stopped route ends a long walk soon.
        if (!go()) return;
        if (n.empty() || n[0] == '.') continue;
        const std::string path = folder + "/" + n;
        ios::FileStat st;
        // An entry that cannot be examined is passed over, for instance one deleted since it was
        // listed.
        if (ios::iosStat(path.c_str(), &st) != 0) continue;
        if (st.isDirectory) {
            walk(path, visit, go);
        } else {
            visit(folder, n, st);
        }
    }
}

// Names beginning with '.' do not count as content. A folder that cannot be opened is reported as
// not empty, so it is left alone.
bool emptyFolder(const std::string& folder) {
    const ios::OpenDir dir = ios::iosOpenDir(folder.c_str());
    if (dir == nullptr) return false;
    std::string name;
    bool empty = true;
    while (empty && ios::iosReadDir(dir.get(), &name) == 1) empty = !name.empty() && name[0] == '.';
    return empty;
}

}  // namespace

// *folder and *mtime are written only for a match, so found must be tested before *mtime is
// compared. Of files with equal times the first one met stays.
bool AM_Archiver::findOldestFile(const std::string& top, std::string* folder, i64* mtime) {
    bool found = false;
    walk(
        top,
        [&](const std::string& f, const std::string& name, const ios::FileStat& st) {
            if (!deletable(f, name, instrumentId_) || (found && st.modified >= *mtime)) return;
            found = true;
            *mtime = st.modified;
            *folder = f;
        },
        [this] { return routeActive(AM_ROUTE_USB); });
    return found;
}

// Takes each deletable file below folder with exactly this time, not just the one found.
// copyFileToMedia gives copies the time of their source, which is what ties files together here.
bool AM_Archiver::deleteFilesOfTime(const std::string& folder, i64 mtime, const std::string& top) {
    bool deleted = false;
    walk(
        folder,
        [&](const std::string& f, const std::string& name, const ios::FileStat& st) {
            if (st.modified == mtime && deletable(f, name, instrumentId_) &&
                ios::iosUnlink((f + "/" + name).c_str()) == 0) {
                deleted = true;
                // A subfolder goes with its last file; folder itself waits until the walk is over.
                if (f != folder && emptyFolder(f)) ios::iosRmdir(f.c_str());
            }
        },
        [this] { return routeActive(AM_ROUTE_USB); });
    // top, the archive folder, is kept even when empty.
    if (folder != top && emptyFolder(folder)) ios::iosRmdir(folder.c_str());
    return deleted;
}

bool AM_Archiver::deleteOldestFile(const std::string& archiveFolder) {
    // deleteFilesOfTime compares the found folder with top as text, and the walk builds paths
    // without a trailing slash, so top must have none either.
    std::string top = archiveFolder;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    std::string folder;
    i64 mtime = 0;
    if (!findOldestFile(top, &folder, &mtime)) return false;
    bool deleted = deleteFilesOfTime(folder, mtime, top);
    std::string csv = lastComponent(folder);
    for (char& c : csv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A binary file and its CSV conversion go together.
    if (csv == "CSV") deleted = deleteFilesOfTime(parentOf(folder), mtime, top) || deleted;
    return deleted;
}

// Shared by both routes; write decides where a block goes and returns false to stop with Failed.
// Cut means the route went inactive between blocks, which callers keep apart from a failure.
AmCopy AM_Archiver::copySliceBytes(int source, const AmSliceCopy& slice, u8 route,
                                   const std::function<bool(const char*, std::size_t)>& write) {
    // An active slice is read only up to its noted size, others up to the end of the file. With a
    // 4096-byte buffer, a size of 10000 goes as 4096, 4096 and 1808.
    u64 left = slice.active ? slice.size : UINT64_MAX;
    while (left > 0) {
        if (!routeActive(route)) return AmCopy::Cut;
        const long n =
            ios::iosRead(source, buffer_.data(), static_cast<std::size_t>(std::min<u64>(left, buffer_.size())));
        if (n < 0) return AmCopy::Failed;
        if (n == 0) break;
        if (!write(buffer_.data(), static_cast<std::size_t>(n))) return AmCopy::Failed;
        left -= static_cast<u64>(n);
    }
    return AmCopy::Copied;
}

// folder must end with a slash, since the name is appended directly. Cut or Failed leaves an
// earlier target as it was.
AmCopy AM_Archiver::copyFileToMedia(int source, const AmSliceCopy& slice, const std::string& folder, i64 mtime) {
    const std::string target = folder + (slice.path.c_str() + slice.path.find_last_of('/') + 1);
    if (!pathFits(target)) return AmCopy::Failed;
    // Written beside the target and renamed over it once whole: a copy an earlier archive left
    // stays whole until then (a demand archive copies again files whose marks are gone, and no
    // unattended archive would copy them after a power loss).
    const std::string temporary = durable_file::temporaryOf(target);
    int out = -1;
    for (int attempt = 0; attempt < kWriteAttempts && out < 0; ++attempt) {
        if (!routeActive(AM_ROUTE_USB)) return AmCopy::Cut;
        // O_TRUNC drops whatever an interrupted copy left under the temporary name.
        out = ios::iosOpen(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (out < 0) return AmCopy::Failed;
    AmCopy result = copySliceBytes(source, slice, AM_ROUTE_USB, [&](const char* bytes, std::size_t n) {
        long written = -1;
        for (int attempt = 0; attempt < kWriteAttempts && written != static_cast<long>(n); ++attempt)
            written = ios::iosWrite(out, bytes, n);
        return written == static_cast<long>(n);
    });
    // The history file's mark goes only once the copy is on the stick: synced, closed and in place.
    const bool synced = ios::iosIoctl(out, ios::kFioSync, 0) == 0;
    const bool closed = ios::iosClose(out) == 0;
    if (result == AmCopy::Copied && (!synced || !closed || ios::iosRename(temporary.c_str(), target.c_str()) != 0))
        result = AmCopy::Failed;
    if (result != AmCopy::Copied) ios::iosUnlink(temporary.c_str());
    // deleteOldestFile goes by this time, so the copy takes the source's and not the moment of
    // copying. 0 stands for a source whose time could not be read.
    if (result == AmCopy::Copied && mtime != 0) ios::iosUtime(target.c_str(), mtime);
    return result;
}

// As on the FTP route, *next moves on only past finished slices, so a cut or failed run can be
// resumed. Each slice gets its space first, then the binary, the CSV, and last the change of its
// mark.
bool AM_Archiver::copyHistoryFilesToMedia(std::vector<AmSliceCopy>& slices, std::size_t* next, u8 group,
                                          bool unattended) {
    AM_RouteArchive& usb = routes_[AM_ROUTE_USB];
    if (services_.usb_activity != nullptr) services_.usb_activity(services_.context, true);
    setStatus(services_.live.status, AM_CONNECTING);
    mayDelete_ = 1;
    char folder[64];
    // Folders count from 1: group 0 goes to "group1/".
    std::snprintf(folder, sizeof folder, "group%d/", group + 1);
    const std::string archiveFolder = services_.usb_root + config_.usbRemotePath + "/";
    const std::string groupFolder = archiveFolder + folder;
    getMediaStatus();
    control_->updateFromArchiver(this, 1);
    if (usb.state == AM_COPY_FAILED || usb.state == AM_MEDIA_FULL) usb.state = AM_READY;
    // am_mkdir makes one level, so the archive folder must come before the group folder; the ||
    // keeps that order and stops at the first failure.
    bool failed = !pathFits(groupFolder) || !am_mkdir(archiveFolder) || !am_mkdir(groupFolder);
    const bool csv = usb.fileFormat == kCsv || usb.fileFormat == kBoth;
    if (csv) startTranslation();
    // Room set aside for a conversion whose size is not known beforehand: 102400 bytes on a stick
    // under 8 MiB, otherwise 524288.
    const f64 allowance = mediaSize_ < 8388608.0 ? 102400 : 524288;
    while (*next < slices.size() && !failed && routeActive(AM_ROUTE_USB)) {
        const AmSliceCopy& s = slices[*next];
        f64 needed = s.size;
        if (usb.fileFormat == kCsv || usb.fileFormat == kBoth) needed += allowance;
        // No space ends the run without a copy failure; *next still names this slice.
        if (!moreMediaSpace(needed, !unattended)) break;
        bool clearMark = true;
        const std::size_t slash = s.path.find_last_of('/');
        // Finds the slash before the last one, to keep the file's own folder on the stick:
        // "/h/A/f.uhh" has slashes at 2 and 4, and substr(3, 2) gives "A/".
        const std::size_t before = slash == std::string::npos ? std::string::npos : s.path.find_last_of('/', slash - 1);
        const std::string fileFolder =
            groupFolder + (before == std::string::npos ? std::string() : s.path.substr(before + 1, slash - before));
        const int source = pathFits(fileFolder) && am_mkdir(fileFolder) ? ios::iosOpen(s.path.c_str(), O_RDONLY) : -1;
        // Also reached when the folder could not be made. The slice is passed over and the run
        // goes on, with its attribute left set.
        if (source < 0) {
            std::printf("----->AM_Archiver Failed to open source file\n");
            clearMark = false;  // kept for the next archive
        } else {
            setStatus(services_.live.status, AM_TRANSFERRING);
            ios::FileStat st;
            const bool stated = ios::iosFstat(source, &st) == 0;
            const i64 mtime = stated ? st.modified : 0;
            AmCopy copied = usb.fileFormat == kCsv ? AmCopy::Copied : copyFileToMedia(source, s, fileFolder, mtime);
            if (copied == AmCopy::Copied && csv && routeActive(AM_ROUTE_USB)) {
                const std::string csvFolder = fileFolder + "CSV/";
                // The binary copy has used up the descriptor, so it is rewound before the
                // conversion.
                const bool ok = pathFits(csvFolder) && am_mkdir(csvFolder) && ios::iosLseek(source, 0, SEEK_SET) == 0 &&
                                csvFileToMedia(source, s, csvFolder, mtime, static_cast<u32>(allowance), !unattended);
                if (!ok) copied = AmCopy::Failed;
            }
            // A route stopped during the last block must not count as copied, or the mark would be
            // cleared.
            if (copied == AmCopy::Copied && !routeActive(AM_ROUTE_USB)) copied = AmCopy::Cut;
            failed = copied == AmCopy::Failed;
            clearMark = copied == AmCopy::Copied;
            // A demand archive leaves the attribute alone, and so does an active slice. If the
            // attribute cannot be written, markSlice is not told to clear it either.
            if (unattended && clearMark && !s.active && stated)
                clearMark = ios::iosIoctl(source, ios::kFioAttribSet, st.attributes & ~kDreAttrUsb) == 0;
            ios::iosClose(source);
            if (copied == AmCopy::Cut) break;
        }
        if (failed) break;
        markSlice(s.slice, false, unattended && clearMark && !s.active ? kDreAttrUsb : 0);
        ++*next;
        if (*next < slices.size()) setStatus(services_.live.status, AM_TRANSFERRING);
    }
    mediaRouteWait(5);
    if (failed) {
        usb.state = AM_COPY_FAILED;
        alarm(kAmAlarmMediaFailure, true);
    } else {
        // A cut run clears the failure alarm too; only a failed copy raises it.
        alarm(kAmAlarmMediaFailure, false);
    }
    const bool done = *next == slices.size() && !failed;
    // Even with all slices done, a route inactive by now is shown as failed, while the return
    // value stays true.
    setStatus(services_.live.status, done && routeActive(AM_ROUTE_USB) ? AM_COMPLETE : AM_FAILED);
    // getMediaStatus takes 0 as a running demand archive, so this ends the demand on every way out
    // of the loop.
    activeArchiveType_ = 1;
    if (services_.usb_activity != nullptr) services_.usb_activity(services_.context, false);
    return done;
}
