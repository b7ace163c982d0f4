#pragma once
// The archiver on host folders: /history (attributes kept), /usb0 (a stick of a given size) and
// /system, a stand-in recording task that answers the history requests on "DREX" with a slice list
// the test builds, and the archiving block wired to test values. On a test board (OnBoard) the
// devices and the clock are the board's: /history is the drive the test mounts on its NOR flash,
// /system and /usb0 are folders of its state directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "history/dre_task.h"
#include "history/fb_archiver.h"
#include "history/history_fs.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"

namespace amtest {

namespace fs = std::filesystem;

inline constexpr u8 kMac[6] = {0x00, 0x11, 0x22, 0xA1, 0xB2, 0xC3};  // instrument id A1B2C3
inline constexpr u8 kUsbAndFtp = kDreAttrUsb | kDreAttrFtp;

inline std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// The system ticks moved on by any amount, in the steps of at most 60000 they are counted in.
inline void advanceClock(f64 ticks) {
    while (ticks > 0) {
        const u16 step = static_cast<u16>(std::min<f64>(ticks, 60000));
        maintain_system_ticks(step);
        ticks -= step;
    }
}

inline std::string readHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Live {
    u8 archiveTo = 0, archive = 0, cancelAll = 0, suspendSchedule = 0, trigger = 0, status = 0, primary = 0,
       secondary = 0, busy = 0;
};

// The archiver's live values, wired to the test's bytes.
inline AmLiveValues liveValuesOf(Live& live) {
    AmLiveValues v;
    v.archiveTo = &live.archiveTo;
    v.archive = &live.archive;
    v.cancelAll = &live.cancelAll;
    v.suspendSchedule = &live.suspendSchedule;
    v.trigger = &live.trigger;
    v.status = &live.status;
    v.serverStatus[0] = &live.primary;
    v.serverStatus[1] = &live.secondary;
    v.busy = &live.busy;
    return v;
}

struct OnBoard {};

class Kit {
public:
    // root: folders kept from an earlier kit (a restart); a fresh temporary folder without.
    explicit Kit(bool realClock, u64 stickBytes = 64ull << 20, const fs::path& root = {})
        : realClock_(realClock), root_(root.empty() ? dir_.path() : root) {
        kernel::clockStart(realClock ? kernel::ClockMode::Real : kernel::ClockMode::Manual);
        ios::iosReset();
        fs::create_directories(root_ / "history");
        ios::iosDevAdd("/history", ios::makeHostFolderDriver((root_ / "history").string(), true));
        ios::iosMountFolder("/system", (root_ / "system").string(), 0);
        start(stickBytes);
    }
    // On the test board whose state directory is stateDir (the board made, its drive mounted).
    Kit(OnBoard, const fs::path& stateDir, u64 stickBytes = 64ull << 20)
        : realClock_(false), onBoard_(true), root_(stateDir) {
        start(stickBytes);
    }
    ~Kit() {
        if (block) run([&] { block->kill(); });
        block.reset();
        ExchangeBuffer b{};
        b.message.word[0] = DRE_REQ_KILL;
        send_x(drex_, &b);
        for (int i = 0; i < 1000 && !taskIsGone(dretTask_); ++i) {
            if (realClock_) {
                usleep(1000);
            } else {
                kernel::clockAdvance(1000000);
            }
        }
        delete_x(drex_);
        if (onBoard_) return;
        ios::iosReset();
        kernel::clockShutdown();
    }

    // The block, built once the test's configuration is set.
    void makeBlock() {
        AmServices s;
        s.context = this;
        s.read_config = [](void* c, AmConfig* out) { *out = static_cast<Kit*>(c)->config; };
        s.live = liveValuesOf(live);
        s.system_alarm = [](void* c, u32 n, u32 on) { static_cast<Kit*>(c)->alarms[n] = on; };
        s.history_capacity = [](void*) -> u32 { return 64u << 20; };
        s.mac = kMac;
        s.group_count = groups;
        if (mediaChecked) s.set_media_values = [](void* c, f32, f32, f32) { static_cast<Kit*>(c)->mediaChecked(); };
        block = std::make_unique<fb_archiver>(s);
        block->recreate();
    }
    AM_Archiver& archiver() { return *block->archiver(); }

    // Runs body in a kernel task until it returns.
    void run(const std::function<void()>& body) {
        if (!realClock_) {
            // A task that never blocks again leaves nothing after it to trust (the benchmarks use
            // this kit too, without a test framework).
            if (!testsupport::runInTask(body, 600 * 1024)) std::abort();
            return;
        }
        std::atomic<bool> done{false};
        const TASK_ID t = testsupport::spawnTask([&] {
            body();
            done = true;
        });
        while (!done.load() || !taskIsGone(t)) usleep(1000);
    }
    // One engine cycle (the block's update) and the task's cycle after it.
    void cycle() {
        block->update();
        run([&] { archiver().cycle(); });
    }

    // A history file of group 0 in a folder of this instrument, listed as the newest slice (on a
    // board: in a task, as every call that reaches its drive).
    DRE_SLICE_T* addSlice(const std::string& name, const std::string& bytes, f64 start, u8 marks, bool active = false,
                          const std::string& folder = "A1B2C31E00000000") {
        ios::iosMkdir(("/history/" + folder).c_str());
        const int fd = ios::iosOpen(("/history/" + folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ios::iosWrite(fd, bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) std::abort();
        ios::iosClose(fd);
        return listSlice(name, start, marks, active, folder);
    }
    // A slice of a file already in /history (as the recording's start-up scan lists it); marks
    // 0xFF keeps the file's own.
    DRE_SLICE_T* listSlice(const std::string& name, f64 start, u8 marks, bool active = false,
                           const std::string& folder = "A1B2C31E00000000") {
        const std::string bytes = historyFile("/history/" + folder + "/" + name);
        auto s = std::make_unique<DRE_SLICE_T>();
        s->group = &hist_;
        s->path = "/history/" + folder + "/" + name;
        s->nameOffset = s->path.size() - name.size();
        s->size = static_cast<u32>(bytes.size());
        s->startTime = start;
        s->active = active ? 1 : 0;
        s->attributes = marks;
        const int fd = ios::iosOpen(s->path.c_str(), O_RDONLY);
        if (marks == 0xFF) {
            ios::FileStat st;
            ios::iosFstat(fd, &st);
            s->attributes = st.attributes;
        } else {
            ios::iosIoctl(fd, ios::kFioAttribSet, marks);
        }
        ios::iosClose(fd);
        s->prev = hist_.last;
        if (hist_.last != nullptr) hist_.last->next = s.get();
        if (hist_.first == nullptr) hist_.first = s.get();
        hist_.last = s.get();
        slices_.push_back(std::move(s));
        return hist_.last;
    }
    u8 fileMarks(const DRE_SLICE_T* s) const {
        ios::FileStat st;
        return ios::iosStat(s->path.c_str(), &st) == 0 ? st.attributes & kUsbAndFtp : 0xFF;
    }
    fs::path stick() const { return root_ / "usb0"; }
    fs::path root() const { return root_; }
    fs::path onStick(const DRE_SLICE_T* s) const { return stick() / "arc" / "group1" / "A1B2C31E00000000" / s->name(); }
    std::string historyBytes(const DRE_SLICE_T* s) const { return historyFile(s->path); }
    static std::string historyFile(const std::string& path) {
        std::vector<u8> bytes;
        history::readFile(path, &bytes);
        return std::string(bytes.begin(), bytes.end());
    }
    int historyLocks() const { return locks_.load(); }

    AmConfig config;
    Live live;
    u16 groups = 30;  // the instrument's recording groups; set before makeBlock
    // Called where the archiver looks at the stick (before each file it copies); set before makeBlock.
    std::function<void()> mediaChecked;
    std::map<u32, u32> alarms;
    std::unique_ptr<fb_archiver> block;

private:
    // What both kinds of kit start: the stick, the stand-in recording task and a configuration.
    void start(u64 stickBytes) {
        initialise_x();
        for (const char* d : {"usb0", "system"}) fs::create_directories(root_ / d);
        ios::iosMountFolder("/usb0", (root_ / "usb0").string(), stickBytes);
        create_x("DREX", &drex_);
        hist_.group = 0;
        dretTask_ = testsupport::spawnTask([this] { serveDrex(); }, "tDret");
        config.destination = 0;
        config.rate = 3;
        config.usbRemotePath = "arc";
        config.ftpRemotePath = "archive";
        for (int s = 0; s < 2; ++s) {
            config.user[s] = "u";
            config.password[s] = "p";
        }
    }

    // The recording task's side of the history requests.
    void serveDrex() {
        for (;;) {
            ExchangeBuffer b{};
            if (request_x(drex_, &b, 0, 0) != EXCH_OK) return;
            const std::uintptr_t code = b.message.word[0], arg = b.message.word[1];
            if (code == DRE_REQ_KILL) return;
            if (code == DRE_REQ_LOCK_HISTORY || code == DRE_REQ_UNLOCK_HISTORY) {
                locks_ += code == DRE_REQ_LOCK_HISTORY ? 1 : -1;
                ExchangeBuffer r{};
                r.message.word[0] = DRE_REQ_LOCK_HISTORY;
                r.message.word[1] = code == DRE_REQ_LOCK_HISTORY ? reinterpret_cast<std::uintptr_t>(&hist_) : 0;
                send_x(reinterpret_cast<xcb*>(arg), &r);
            } else if (code == DRE_REQ_LOCK_SLICE || code == DRE_REQ_UNLOCK_SLICE) {
                auto* s = reinterpret_cast<DRE_SLICE_T*>(arg);
                s->archiveLock = code == DRE_REQ_LOCK_SLICE ? 1 : 0;
                s->attributes = static_cast<u8>(s->attributes & ~b.message.word[2]);
            }
        }
    }

    bool realClock_;
    bool onBoard_ = false;
    testsupport::TempDir dir_;
    fs::path root_;
    xcb* drex_ = nullptr;
    TASK_ID dretTask_ = 0;
    DRE_GROUP_HIST_T hist_;
    std::vector<std::unique_ptr<DRE_SLICE_T>> slices_;
    std::atomic<int> locks_{0};
};

}  // namespace amtest
