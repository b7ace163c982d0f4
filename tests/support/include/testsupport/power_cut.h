#pragma once
// The power-cut runner: cuts the power at every write a scenario makes to durable storage (the
// battery-backed window, the NOR flash, the files of the state directory; all pass
// base/power_gate.h), restarts on what survived and checks that the state is exactly one the
// scenario's model allows at that cut.
//
// Declaring a scenario:
//
//   using testsupport::power_cut::Scenario;
//   Scenario s;
//   s.name = "journalled_writes";
//   s.restore = [&] { /* put the durable starting state back (e.g. copy a saved state dir) */ };
//   s.operation = [&] {                   // run on that state; every durable write may be cut
//       power_cut::step(1); write_a(7);  // steps of the model, numbered from 1 in order
//       power_cut::step(2); write_b(-2);
//   };
//   s.run = [&](const std::function<void()>& op) { board.runInTask(op); };  // optional: where op runs
//   s.check = [&](const power_cut::Cut& cut) {  // after a cut: restart, then compare with the model
//       restart();
//       // cut.step is the step this run was in at the cut (0: before the first step; a scenario
//       // whose writes vary, as with a collector task, may meet the write in another step than the
//       // counting run did); the model allows the state
//       // before it (model[cut.step - 1]) or after it (model[cut.step]), nothing else.
//       EXPECT_TRUE(state() == model[cut.step - 1] || state() == model[cut.step]);
//   };
//   s.ci_cuts = 60;                       // how many cuts the ordinary test run makes
//   power_cut::run(s);
//
// The runner first runs the operation once without a cut to count its writes, then once per chosen
// cut, each time from restore(). A cut is named by its id "<write>.<bytes kept>[d<lost>][x<flip>]":
// write n of the operation (1 = the first), of which that many bytes reached the memory before the
// power went (a rename or a word program counts as one byte); with d, the earlier file write
// <lost>, not synced before the cut, never reached the medium either (the operation reads it back
// as written until the cut; then the file holds what those bytes covered before); with x, the
// byte after the kept ones was half written, the bits of the hexadecimal mask <flip> wrong (as far
// as the medium can get them wrong). Which cuts run:
//   default                every write of up to 32 bytes at each byte boundary and every longer one
//                          at its first, second, middle and last boundary, thinned evenly to about
//                          ci_cuts, plus cuts of the first and last writes and of each write where
//                          the device or the step changes (all boundaries of writes of up to 4
//                          bytes, one of longer ones)
//   QM_POWERCUT_ALL=1      all of them, each also garbled (writes of two bytes or more) and losing
//                          an unsynced file write (where there is one)
//   QM_POWERCUT_SHARD=i/n  with ALL: only cuts k with k mod n == i - 1 (run n processes in parallel)
//   QM_POWERCUT_AT=<id>    that one cut alone (the id a failure prints)
// With ALL or SHARD the runner prints its progress on stderr. A failing check stops the scenario
// and names the cut and the command that replays it.
//
// Host power loss (run_host_losses): the host's own power goes at a moment of the operation: just
// before one of its durable writes, before a write of a memory file (a checkpoint's or a sync's,
// device "host", which a power cut of the board never reaches), or before a sync of a file took
// effect. The memory files then keep what was synced before it and, of the memory writes since,
// the 4 KiB pages of the journal's tail that the loss keeps: none of them, all of them, or a random
// subset drawn from a seed. The scenario's lose_unsynced does it (normally
// hw::loseUnsyncedMemoryWrites). Every file, the memory files too, loses alike every write of its
// contents not followed by a sync of the file before the loss, but those the loss keeps (none,
// all, or the seeded subset): a lost write leaves what the bytes held before it, or a hole where a
// kept later write went further. check_host_loss then starts again on what is left. A loss is
// named "h<moment>.<keep>" (the moments count the writes and the syncs): keep 0 keeps no page and
// no unsynced file write, 1 every one, any other value the subset it seeds.
//   default                ci_host_losses moments drawn at random (fixed seed), and the first and
//                          last, the keep taken in turn: none, all, a subset
//   every_host_loss        every moment, each with none, all and two subsets
//   QM_POWERCUT_ALL=1      the same for any scenario (SHARD as above)
//   QM_POWERCUT_AT=h<id>   that one loss alone (the id a failure prints)
//
// Bad blocks: s.bad_blocks makes writes into a device's address range fail as the device reports
// a failure, or be dropped silently (the device reports success and stores nothing), in every run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/power_gate.h"

namespace testsupport::power_cut {

using power_gate::PowerCut;

struct Cut {
    std::uint64_t write = 0;  // 1 = the operation's first durable write
    std::uint32_t kept = 0;   // bytes of that write that were stored
    int step = 0;             // the model step in progress (the last step() before the write)
    std::string device;       // "sram", "nor" or "file"
    std::uint64_t address = 0;
    std::uint32_t length = 0;
    std::uint64_t lost = 0;  // an earlier unsynced file write that was lost as well (0: none)
    std::uint8_t flip = 0;   // the garbled bits of the byte after the kept ones (0: not written)
    std::string id() const;
};

struct HostLoss {
    std::uint64_t write = 0;        // the loss came just before this moment (1 = the operation's first)
    std::uint32_t keep = 0;         // 0: no unsynced page kept, 1: all of them, else the seed of a subset
    int step = 0;                   // the model step in progress
    std::string device;             // of that write ("sync": before a sync of a file took effect)
    std::uint32_t pages = 0;        // journal pages written since the last sync at the loss
    std::uint32_t file_writes = 0;  // file writes not synced at the loss
    std::string id() const;
    // Whether the loss keeps the page (n counts from the last sync).
    bool keeps(std::uint32_t page) const;
    // Whether the loss keeps the unsynced file write (its number among the operation's writes).
    bool keeps_file_write(std::uint64_t write) const;
};

struct BadBlock {
    std::string device;
    std::uint64_t first = 0;  // address range, inclusive
    std::uint64_t last = 0;
    bool silent = false;  // dropped with success reported, else the write fails
};

struct Scenario {
    std::string name;
    std::function<void()> restore;
    std::function<void()> operation;
    // Runs the operation (default: in the calling thread). A PowerCut thrown by it is caught here.
    std::function<void(const std::function<void()>&)> run;
    std::function<void(const Cut&)> check;
    unsigned ci_cuts = 60;
    std::vector<BadBlock> bad_blocks;
    // Host power loss mode: drops the unsynced memory writes but the pages keepPage keeps, answering
    // how many pages were written since the last sync; then the check after such a loss.
    std::function<std::uint32_t(const std::function<bool(std::uint32_t page)>& keepPage)> lose_unsynced;
    std::function<void(const HostLoss&)> check_host_loss;
    unsigned ci_host_losses = 24;
    bool every_host_loss = false;
};

// Where power-cut tests keep their state directories: memory (/dev/shm) when there is one, since
// each cut restarts a board and the syncs of its files would otherwise dominate the run.
std::string scratch_parent();

// A copy of a state directory to restore before each run: files are copied with their holes kept
// (nor.bin is a large sparse file), so a save or restore costs what the files really hold.
class SavedState {
public:
    SavedState();
    ~SavedState();
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;
    void save(const std::string& dir);
    // Makes dir hold exactly what was saved (everything else in it is removed).
    void restore(const std::string& dir) const;

private:
    std::string copy_;
};

// The byte a garbled cut leaves where it fell, when meant was being written over erased memory:
// the flip's bits wrong as far as the cut's device can get them wrong (a NOR cell only fails to
// clear, so they read 1; the battery-backed RAM and files store them inverted).
std::uint8_t garbled_byte(const Cut& cut, std::uint8_t meant);

// Whether now is what the cut can leave of data appended after its first `stable` bytes: those
// bytes whole, then a prefix of the rest of meant, whose last byte may be the one the cut garbled.
bool cut_prefix(const Cut& cut, const std::string& meant, const std::string& now, std::size_t stable);

// Marks the start of model step n inside an operation (steps count from 1, in order).
void step(int n);

// Runs every chosen cut of the scenario (see above). Records gtest failures.
void run(const Scenario& scenario);

// Runs the chosen host power losses of the scenario (see above). Records gtest failures.
void run_host_losses(const Scenario& scenario);

// The writes the operation makes (the counting pass alone): device, address, length, step.
std::vector<Cut> count_writes(const Scenario& scenario);

// One cut at a write the test chooses, through the same gate, for tests that cut one spot or
// spots of their own choosing rather than every write of a scenario. While it lives, write n from
// now (1 = the next) keeps `kept` bytes and the gate throws PowerCut in the thread that made it;
// with Counted::ThisThread only the constructing thread's writes count towards n (a collector task
// writing meanwhile does not move the cut). Once cut, every write of any thread stores nothing
// until the object goes and the power is back.
class CutAt {
public:
    enum class Counted { AllThreads, ThisThread };
    explicit CutAt(std::uint64_t write, std::uint32_t kept = 0, Counted counted = Counted::AllThreads);
    ~CutAt();
    CutAt(const CutAt&) = delete;
    CutAt& operator=(const CutAt&) = delete;
    bool off() const;  // the power is cut

private:
    class Gate;
    std::unique_ptr<Gate> gate_;
};

}  // namespace testsupport::power_cut
