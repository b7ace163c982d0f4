#include "testsupport/power_cut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace testsupport::power_cut {
namespace {

using power_gate::Verdict;

constexpr std::uint32_t kEveryByteUpTo = 32;
// Values (a journalled write is at most 4 bytes) are torn at every boundary even in the thinned set.
constexpr std::uint32_t kEveryBoundaryOfKeyWritesUpTo = 4;
// Masks of the garbled byte, taken in turn: one bit either end, and half of the bits either way.
constexpr std::uint8_t kFlips[] = {0x01, 0x5A, 0x80, 0xA5};

// An fsync of a file: every write of it counted so far is on the medium.
struct Sync {
    std::uint64_t after = 0;  // writes made before it
    std::uint64_t address = 0;
};

// A write of a file's contents (renames have no address): an fsync of the file makes it durable.
// The memory files ("host") are files the instrument writes only to put its memories on the disk.
bool file_contents(const Cut& w) { return (w.device == "file" || w.device == "host") && w.address != 0; }

// Counts the writes of one run and cuts the chosen one. Once the power is gone every later write
// (a task still running) stores nothing.
class CuttingGate : public power_gate::Gate {
public:
    // counter: when set, only that thread's writes count and are recorded. host: the moments are
    // those of a host power loss: the memory files' writes ("host") count too, and so does every
    // sync of a file (recorded as a write of device "sync" at the file's address, length 0); a power
    // cut of the board reaches neither.
    CuttingGate(std::optional<Cut> at, const std::vector<BadBlock>& bad,
                std::optional<std::thread::id> counter = std::nullopt, bool host = false)
        : at_(std::move(at)), bad_(bad), counter_(counter), host_(host) {}

    Verdict write(const char* device, std::uint64_t address, std::uint32_t length) override {
        std::unique_lock<std::mutex> guard(lock_);
        if (off_) return {Verdict::Dropped, 0};
        if (!host_ && std::string(device) == "host") return {};
        if (counter_ && *counter_ != std::this_thread::get_id()) return {};
        for (const BadBlock& b : bad_) {
            if (b.device == device && address >= b.first && address <= b.last) {
                return {b.silent ? Verdict::Dropped : Verdict::Fail, 0};
            }
        }
        Cut w;
        w.write = writes_.size() + 1;
        w.step = step_;
        w.device = device;
        w.address = address;
        w.length = length;
        writes_.push_back(w);
        if (hostLoss_ && hostLossAt_ == w.write) {
            off_ = true;
            loseUnsyncedFileWrites();
            // The memories' loss takes their journal's lock, which its writers hold while they pass
            // here: with the power off nothing else reaches this gate's state.
            guard.unlock();
            hostLoss_();
            return {Verdict::Torn, 0, 0};
        }
        // Before a host power loss every file write is in the host's cache until its file is synced.
        if (hostLoss_ && file_contents(w)) {
            unsyncedFileWrite_[std::this_thread::get_id()] = w.write;
            return {Verdict::Lost, 0};
        }
        if (at_ && at_->write == w.write) {
            off_ = true;
            // The lost write never reached the medium: what it covered is back as the power goes.
            if (undo_ && !lost_synced_) undo_();
            undo_ = nullptr;
            return {Verdict::Torn, std::min(at_->kept, length == 0 ? 0 : length - 1), at_->flip};
        }
        if (at_ && at_->lost == w.write && file_contents(w)) {
            lost_address_ = address;
            return {Verdict::Lost, 0};
        }
        return {};
    }
    void synced(const char* device, std::uint64_t address) override {
        std::unique_lock<std::mutex> guard(lock_);
        const std::string name(device);
        if (off_ || (name != "file" && (!host_ || name != "host"))) return;
        if (host_) {
            Cut sync;
            sync.write = writes_.size() + 1;
            sync.step = step_;
            sync.device = "sync";
            sync.address = address;
            writes_.push_back(sync);
            // The host's power goes before this sync took effect: the file keeps only what earlier
            // syncs put on the disk.
            if (hostLoss_ && hostLossAt_ == sync.write) {
                off_ = true;
                loseUnsyncedFileWrites();
                guard.unlock();  // as in write
                hostLoss_();
                throw PowerCut{sync.write};
            }
        }
        syncs_.push_back({writes_.size(), address});
        if (lost_address_ == address) lost_synced_ = true;
        std::erase_if(unsyncedFiles_, [&](const UnsyncedFileWrite& u) { return u.address == address; });
    }
    [[noreturn]] void cut() override { throw PowerCut{at_ ? at_->write : 0}; }
    void loseAtCut(std::function<void()> undo) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (off_) return;
        const auto unsynced = unsyncedFileWrite_.find(std::this_thread::get_id());
        if (hostLoss_ && unsynced != unsyncedFileWrite_.end()) {
            unsyncedFiles_.push_back({unsynced->second, writes_[unsynced->second - 1].address, std::move(undo)});
            unsyncedFileWrite_.erase(unsynced);
            return;
        }
        undo_ = std::move(undo);
    }

    // The host's power goes just before write n: the file writes not synced by then are lost but
    // those keepFileWrite keeps (by their number), lose runs, and the write stores nothing.
    void loseHostPowerAt(std::uint64_t n, std::function<void()> lose,
                         std::function<bool(std::uint64_t write)> keepFileWrite) {
        hostLossAt_ = n;
        hostLoss_ = std::move(lose);
        keepFileWrite_ = std::move(keepFileWrite);
    }
    // The file writes not yet synced when the host's power went.
    std::uint32_t unsyncedFileWritesAtLoss() {
        std::lock_guard<std::mutex> guard(lock_);
        return unsyncedAtLoss_;
    }

    void step(int n) {
        std::lock_guard<std::mutex> guard(lock_);
        step_ = n;
    }
    bool off() {
        std::lock_guard<std::mutex> guard(lock_);
        return off_;
    }
    std::vector<Cut> writes() {
        std::lock_guard<std::mutex> guard(lock_);
        return writes_;
    }
    std::vector<Sync> syncs() {
        std::lock_guard<std::mutex> guard(lock_);
        return syncs_;
    }
    // The write chosen to be lost was synced before the cut in this run: no power cut loses it.
    bool lostWasSynced() {
        std::lock_guard<std::mutex> guard(lock_);
        return lost_synced_;
    }

private:
    // A file write held in the host's cache: undo takes it back.
    struct UnsyncedFileWrite {
        std::uint64_t write = 0;
        std::uint64_t address = 0;
        std::function<void()> undo;
    };

    // The latest first, so that each puts back what the file held before it.
    void loseUnsyncedFileWrites() {
        unsyncedAtLoss_ = static_cast<std::uint32_t>(unsyncedFiles_.size());
        for (auto u = unsyncedFiles_.rbegin(); u != unsyncedFiles_.rend(); ++u) {
            if (!keepFileWrite_(u->write)) u->undo();
        }
        unsyncedFiles_.clear();
    }

    std::mutex lock_;
    std::optional<Cut> at_;
    std::vector<BadBlock> bad_;
    std::optional<std::thread::id> counter_;
    bool host_ = false;
    std::vector<Cut> writes_;
    std::vector<Sync> syncs_;
    int step_ = 0;
    bool off_ = false;
    std::uint64_t lost_address_ = 0;
    bool lost_synced_ = false;
    std::function<void()> undo_;  // takes the lost write back
    std::uint64_t hostLossAt_ = 0;
    std::function<void()> hostLoss_;
    std::function<bool(std::uint64_t)> keepFileWrite_;
    std::map<std::thread::id, std::uint64_t> unsyncedFileWrite_;  // a thread's write awaiting its undo
    std::vector<UnsyncedFileWrite> unsyncedFiles_;
    std::uint32_t unsyncedAtLoss_ = 0;
};

// The file writes before write n not synced before it: what a cut at n may lose besides.
std::vector<std::uint64_t> unsynced_before(const std::vector<Cut>& writes, const std::vector<Sync>& syncs,
                                           std::uint64_t n) {
    std::vector<std::uint64_t> lost;
    for (std::uint64_t m = 1; m < n && m <= writes.size(); ++m) {
        const Cut& w = writes[m - 1];
        if (!file_contents(w)) continue;
        const bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const Sync& s) {
            return s.address == w.address && s.after >= m && s.after < n;
        });
        if (!synced) lost.push_back(m);
    }
    return lost;
}

CuttingGate* g_active = nullptr;

// Runs the operation once from the restored state; the gate holds what it wrote.
void run_once(const Scenario& s, CuttingGate& gate) {
    s.restore();
    g_active = &gate;
    power_gate::install(&gate);
    const std::function<void()> guarded = [&] {
        try {
            s.operation();
        } catch (const PowerCut&) {
        }
    };
    if (s.run) {
        s.run(guarded);
    } else {
        guarded();
    }
    power_gate::install(nullptr);
    g_active = nullptr;
}

std::vector<std::uint32_t> boundaries(std::uint32_t length) {
    std::vector<std::uint32_t> kept;
    if (length <= kEveryByteUpTo) {
        for (std::uint32_t k = 0; k < std::max(length, 1u); ++k) kept.push_back(k);
        return kept;
    }
    for (std::uint32_t k : {0u, 1u, length / 2, length - 1}) {
        if (kept.empty() || kept.back() != k) kept.push_back(k);
    }
    return kept;
}

std::vector<Cut> every_cut(const std::vector<Cut>& writes) {
    std::vector<Cut> cuts;
    for (const Cut& w : writes) {
        for (std::uint32_t k : boundaries(w.length)) {
            Cut c = w;
            c.kept = k;
            cuts.push_back(c);
        }
    }
    return cuts;
}

// Thins the cuts evenly to about budget, keeping cuts of the first and last writes and of each write
// where the device or the model step changes: every boundary of a value-sized write, else one
// boundary rotating from write to write so that the kept cuts tear at different bytes.
std::vector<Cut> thin(const std::vector<Cut>& writes, const std::vector<Cut>& cuts, unsigned budget) {
    if (cuts.size() <= budget) return cuts;
    std::set<std::pair<std::uint64_t, std::uint32_t>> key;
    const std::size_t n = writes.size();
    const auto differs = [&](std::size_t a, std::size_t b) {
        return writes[a].device != writes[b].device || writes[a].step != writes[b].step;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const bool edge = i < 2 || i + 2 >= n;
        const bool change = (i > 0 && differs(i, i - 1)) || (i + 1 < n && differs(i, i + 1));
        if (!edge && !change) continue;
        const std::vector<std::uint32_t> kept = boundaries(writes[i].length);
        if (writes[i].length <= kEveryBoundaryOfKeyWritesUpTo) {
            for (std::uint32_t k : kept) key.insert({writes[i].write, k});
        } else {
            key.insert({writes[i].write, kept[(i * 7 + 1) % kept.size()]});
        }
    }
    std::vector<Cut> chosen;
    const double stride = static_cast<double>(cuts.size()) / budget;
    double next = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const bool spread = static_cast<double>(i) >= next;
        if (spread) next += stride;
        if (spread || key.count({cuts[i].write, cuts[i].kept}) != 0) chosen.push_back(cuts[i]);
    }
    return chosen;
}

std::optional<Cut> parse_id(const char* id) {
    char* end = nullptr;
    Cut c;
    c.write = std::strtoull(id, &end, 10);
    if (end == id || c.write == 0) return std::nullopt;
    if (*end == '.') c.kept = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
    if (*end == 'd') c.lost = std::strtoull(end + 1, &end, 10);
    if (*end == 'x') c.flip = static_cast<std::uint8_t>(std::strtoul(end + 1, &end, 16));
    if (*end != '\0' || c.lost >= c.write) return std::nullopt;
    return c;
}

// "h<write>.<keep>"
std::optional<HostLoss> parse_host_loss_id(const char* id) {
    if (id[0] != 'h') return std::nullopt;
    char* end = nullptr;
    HostLoss l;
    l.write = std::strtoull(id + 1, &end, 10);
    if (end == id + 1 || l.write == 0 || *end != '.') return std::nullopt;
    const char* keep = end + 1;
    l.keep = static_cast<std::uint32_t>(std::strtoul(keep, &end, 10));
    if (end == keep || *end != '\0') return std::nullopt;
    return l;
}

// A seeded pick per page, the same whatever order the pages are asked in.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The moments of the ordinary run: the first and last write and budget more drawn at random
// (a fixed seed, so every run makes the same), the keep taken in turn: none, all, a subset.
std::vector<HostLoss> sampled_losses(std::uint64_t writes, unsigned budget) {
    std::set<std::uint64_t> moments{1, writes};
    std::mt19937_64 draw(0x51F7u);
    std::uniform_int_distribution<std::uint64_t> any(1, writes);
    for (unsigned k = 0; k < budget && moments.size() < writes; ++k) moments.insert(any(draw));
    std::vector<HostLoss> losses;
    std::uint32_t turn = 0;
    for (std::uint64_t m : moments) {
        HostLoss l;
        l.write = m;
        l.keep = turn % 3 == 2 ? 2 + turn : turn % 3;
        ++turn;
        losses.push_back(l);
    }
    return losses;
}

// The cuts, each also garbled (writes of two bytes or more) and losing an unsynced file write
// (where there is one), in turn.
std::vector<Cut> with_variants(const std::vector<Cut>& cuts, const std::vector<Cut>& writes,
                               const std::vector<Sync>& syncs) {
    std::vector<Cut> out;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const Cut& c = cuts[i];
        out.push_back(c);
        if (c.length >= 2) {
            Cut garbled = c;
            garbled.flip = kFlips[i % std::size(kFlips)];
            out.push_back(garbled);
        }
        const std::vector<std::uint64_t> unsynced = unsynced_before(writes, syncs, c.write);
        if (!unsynced.empty()) {
            Cut losing = c;
            losing.lost = unsynced[i % unsynced.size()];
            out.push_back(losing);
        }
    }
    return out;
}

bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string(v) == value;
}

// QM_POWERCUT_SHARD=i/n: shard i (1..n) of n; {1, 1} when unset.
std::pair<unsigned, unsigned> shard() {
    const char* v = std::getenv("QM_POWERCUT_SHARD");
    unsigned i = 1;
    unsigned n = 1;
    if (v == nullptr || std::sscanf(v, "%u/%u", &i, &n) != 2 || n == 0 || i == 0 || i > n) return {1, 1};
    return {i, n};
}

// Copies a regular file, keeping its holes.
void copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + from.string());
    const off_t size = ::lseek(in, 0, SEEK_END);
    std::vector<char> buffer(1 << 16);
    off_t data = ::lseek(in, 0, SEEK_DATA);
    while (data >= 0 && data < size) {
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            const ssize_t n = ::pread(in, buffer.data(), std::min<off_t>(hole - at, buffer.size()), at);
            if (n <= 0 || ::pwrite(out, buffer.data(), static_cast<std::size_t>(n), at) != n) {
                throw std::runtime_error("cannot copy " + from.string());
            }
            at += n;
        }
        data = ::lseek(in, hole, SEEK_DATA);
    }
    if (::ftruncate(out, size) != 0) throw std::runtime_error("cannot copy " + from.string());
    ::close(in);
    ::close(out);
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const std::filesystem::path target = to / entry.path().filename();
        if (entry.is_directory()) {
            copy_tree(entry.path(), target);
        } else if (entry.is_regular_file()) {
            copy_sparse(entry.path(), target);
        }
    }
}

}  // namespace

std::string scratch_parent() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

SavedState::SavedState() {
    std::string tmpl = (std::filesystem::path(scratch_parent()) / "qm-state-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    copy_ = tmpl;
}

SavedState::~SavedState() {
    std::error_code ec;
    std::filesystem::remove_all(copy_, ec);
}

void SavedState::save(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(copy_)) std::filesystem::remove_all(entry);
    copy_tree(dir, copy_);
}

void SavedState::restore(const std::string& dir) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry);
    copy_tree(copy_, dir);
}

std::uint8_t garbled_byte(const Cut& cut, std::uint8_t meant) {
    if (cut.device == "nor") return static_cast<std::uint8_t>(meant | cut.flip);
    return power_gate::garbled(meant, power_gate::Verdict{power_gate::Verdict::Torn, cut.kept, cut.flip});
}

bool cut_prefix(const Cut& cut, const std::string& meant, const std::string& now, std::size_t stable) {
    if (now.size() < stable || now.size() > meant.size()) return false;
    if (now.empty()) return true;
    if (meant.compare(0, now.size() - 1, now, 0, now.size() - 1) != 0) return false;
    const auto last = static_cast<std::uint8_t>(now.back());
    const auto wanted = static_cast<std::uint8_t>(meant[now.size() - 1]);
    if (last == wanted) return true;
    return cut.flip != 0 && now.size() > stable && last == garbled_byte(cut, wanted);
}

void step(int n) {
    if (g_active != nullptr) g_active->step(n);
}

std::string Cut::id() const {
    std::string text = std::to_string(write) + "." + std::to_string(kept);
    if (lost != 0) text += "d" + std::to_string(lost);
    if (flip != 0) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", flip);
        text += std::string("x") + hex;
    }
    return text;
}

std::vector<Cut> count_writes(const Scenario& s) {
    CuttingGate gate(std::nullopt, s.bad_blocks);
    run_once(s, gate);
    return gate.writes();
}

void run(const Scenario& s) {
    CuttingGate counting(std::nullopt, s.bad_blocks);
    run_once(s, counting);
    const std::vector<Cut> writes = counting.writes();
    const std::vector<Sync> syncs = counting.syncs();
    ASSERT_FALSE(writes.empty()) << s.name << ": the operation made no durable write";

    std::vector<Cut> chosen;
    const auto [shard_index, shard_count] = shard();
    const bool everything = env_is("QM_POWERCUT_ALL", "1") || shard_count > 1;
    if (const char* only = std::getenv("QM_POWERCUT_AT")) {
        const std::optional<Cut> at = parse_id(only);
        ASSERT_TRUE(at && at->write <= writes.size())
            << "QM_POWERCUT_AT=" << only << ": " << s.name << " has " << writes.size() << " writes";
        Cut c = writes[at->write - 1];
        c.kept = at->kept;
        c.lost = at->lost;
        c.flip = at->flip;
        chosen.push_back(c);
    } else if (everything) {
        const std::vector<Cut> all = with_variants(every_cut(writes), writes, syncs);
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (k % shard_count == shard_index - 1) chosen.push_back(all[k]);
        }
    } else {
        chosen = thin(writes, every_cut(writes), s.ci_cuts);
    }

    // A binary may hold several scenarios: the replay names the test as well as the cut.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        test != nullptr ? std::string(" --gtest_filter=") + test->test_suite_name() + "." + test->name() : "";
    std::size_t done = 0;
    for (const Cut& at : chosen) {
        SCOPED_TRACE(s.name + ": cut " + at.id() + " of " + std::to_string(writes.size()) + " writes (" + at.device +
                     " write of " + std::to_string(at.length) + " bytes at " + std::to_string(at.address) + ", step " +
                     std::to_string(at.step) + "); replay: QM_POWERCUT_AT=" + at.id() + filter);
        CuttingGate gate(at, s.bad_blocks);
        run_once(s, gate);
        ASSERT_TRUE(gate.off()) << "the operation did not reach the write it made in the counting run";
        // A run that went another way and synced the write to be lost is no state a cut can leave.
        if (gate.lostWasSynced()) continue;
        // Judged by the step this run was in at the cut: a scenario whose writes go another way from
        // run to run (a collector task, a clock) may meet the write in another step than the counting run.
        Cut made = gate.writes().back();
        made.kept = std::min(at.kept, made.length == 0 ? 0 : made.length - 1);
        made.lost = at.lost;
        made.flip = at.flip;
        s.check(made);
        if (::testing::Test::HasFailure()) return;
        ++done;
        if (everything && (done % 100 == 0 || done == chosen.size())) {
            std::fprintf(stderr, "power cut %s: %zu of %zu cuts\n", s.name.c_str(), done, chosen.size());
        }
    }
}

std::string HostLoss::id() const { return "h" + std::to_string(write) + "." + std::to_string(keep); }

bool HostLoss::keeps(std::uint32_t page) const {
    if (keep <= 1) return keep == 1;
    return (mix((static_cast<std::uint64_t>(keep) << 32) | page) & 1) != 0;
}

bool HostLoss::keeps_file_write(std::uint64_t write) const {
    if (keep <= 1) return keep == 1;
    return (mix(mix(keep) ^ write) & 1) != 0;
}

void run_host_losses(const Scenario& s) {
    ASSERT_TRUE(s.lose_unsynced && s.check_host_loss) << s.name << ": no host power loss for this scenario";
    CuttingGate counting(std::nullopt, s.bad_blocks, std::nullopt, true);
    run_once(s, counting);
    const std::vector<Cut> writes = counting.writes();
    ASSERT_FALSE(writes.empty()) << s.name << ": the operation made no durable write";

    std::vector<HostLoss> chosen;
    const auto [shard_index, shard_count] = shard();
    const bool everything = env_is("QM_POWERCUT_ALL", "1") || shard_count > 1 || s.every_host_loss;
    if (const char* only = std::getenv("QM_POWERCUT_AT")) {
        const std::optional<HostLoss> at = parse_host_loss_id(only);
        ASSERT_TRUE(at && at->write <= writes.size())
            << "QM_POWERCUT_AT=" << only << ": " << s.name << " has " << writes.size() << " writes";
        chosen.push_back(*at);
    } else if (everything) {
        std::size_t k = 0;
        for (std::uint64_t w = 1; w <= writes.size(); ++w) {
            for (std::uint32_t keep :
                 {0u, 1u, static_cast<std::uint32_t>(2 + 2 * w), static_cast<std::uint32_t>(3 + 2 * w)}) {
                if (k++ % shard_count == shard_index - 1) chosen.push_back(HostLoss{w, keep, 0, "", 0});
            }
        }
    } else {
        chosen = sampled_losses(writes.size(), s.ci_host_losses);
    }

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        test != nullptr ? std::string(" --gtest_filter=") + test->test_suite_name() + "." + test->name() : "";
    std::size_t done = 0;
    for (HostLoss loss : chosen) {
        SCOPED_TRACE(s.name + ": host power loss " + loss.id() + " of " + std::to_string(writes.size()) +
                     " writes; replay: QM_POWERCUT_AT=" + loss.id() + filter);
        CuttingGate gate(std::nullopt, s.bad_blocks, std::nullopt, true);
        std::uint32_t pages = 0;
        gate.loseHostPowerAt(
            loss.write, [&] { pages = s.lose_unsynced([&loss](std::uint32_t page) { return loss.keeps(page); }); },
            [&loss](std::uint64_t write) { return loss.keeps_file_write(write); });
        run_once(s, gate);
        ASSERT_TRUE(gate.off()) << "the operation did not reach the write it made in the counting run";
        const Cut made = gate.writes().back();
        loss.step = made.step;
        loss.device = made.device;
        loss.pages = pages;
        loss.file_writes = gate.unsyncedFileWritesAtLoss();
        s.check_host_loss(loss);
        if (::testing::Test::HasFailure()) return;
        ++done;
        if (everything && (done % 100 == 0 || done == chosen.size())) {
            std::fprintf(stderr, "host power loss %s: %zu of %zu\n", s.name.c_str(), done, chosen.size());
        }
    }
}

class CutAt::Gate : public CuttingGate {
public:
    using CuttingGate::CuttingGate;
};

CutAt::CutAt(std::uint64_t write, std::uint32_t kept, Counted counted) {
    Cut at;
    at.write = write;
    at.kept = kept;
    std::optional<std::thread::id> counter;
    if (counted == Counted::ThisThread) counter = std::this_thread::get_id();
    gate_ = std::make_unique<Gate>(at, std::vector<BadBlock>{}, counter);
    power_gate::install(gate_.get());
}

CutAt::~CutAt() { power_gate::install(nullptr); }

bool CutAt::off() const { return gate_->off(); }

}  // namespace testsupport::power_cut
