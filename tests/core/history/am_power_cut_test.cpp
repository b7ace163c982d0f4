// Power cut at every write of an unattended USB archive of three files: after the restart and the
// next archive every file is on the stick once, byte for byte, and only the growing one keeps its
// mark.
#include <gtest/gtest.h>

#include "am_test_kit.h"
#include "testsupport/power_cut.h"

using namespace amtest;
namespace power_cut = testsupport::power_cut;

namespace {

const char* const kNames[3] = {"G1~19700101_A1B2C31E00000001.uhh", "G1~19700101_A1B2C31E00000002.uhh",
                               "G1~19700101_A1B2C31E00000003.uhh"};

class AmPowerCut : public ::testing::Test {
protected:
    // A restarted instrument: the recording lists the files again, with the marks they kept.
    void start(bool fresh) {
        kit.reset();
        kit = std::make_unique<Kit>(false, 64ull << 20, dir.path());
        maintain_system_ticks(80);
        const f64 t = get_ticks() - 40;
        for (int i = 0; i < 3; ++i) {
            slices[i] = fresh ? kit->addSlice(kNames[i], pattern(3000 + 4000 * i, static_cast<char>(i)), t + i,
                                              kUsbAndFtp, i == 2)
                              : kit->listSlice(kNames[i], t + i, 0xFF, i == 2);
        }
        kit->makeBlock();
        kit->block->update();
    }

    testsupport::TempDir dir;
    std::unique_ptr<Kit> kit;
    DRE_SLICE_T* slices[3] = {};
};

TEST_F(AmPowerCut, EveryFileOnceAndWholeAfterTheNextArchive) {
    power_cut::SavedState saved;
    start(true);
    kit.reset();
    saved.save(dir.str());

    power_cut::Scenario s;
    s.name = "unattended_usb_archive";
    s.restore = [&] {
        kit.reset();
        saved.restore(dir.str());
        start(false);
    };
    s.operation = [&] { kit->archiver().cycle(); };
    s.run = [&](const std::function<void()>& op) { ASSERT_TRUE(testsupport::runInTask(op, 600 * 1024)); };
    s.check = [&](const power_cut::Cut& cut) {
        start(false);
        kit->cycle();
        std::vector<std::string> onStick;
        for (const auto& e : fs::recursive_directory_iterator(kit->stick()))
            if (e.is_regular_file()) onStick.push_back(e.path().filename().string());
        std::sort(onStick.begin(), onStick.end());
        EXPECT_EQ(onStick, std::vector<std::string>(std::begin(kNames), std::end(kNames))) << "cut " << cut.id();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(readHost(kit->onStick(slices[i])), kit->historyBytes(slices[i]))
                << kNames[i] << " cut " << cut.id();
            EXPECT_EQ(kit->fileMarks(slices[i]), i == 2 ? kUsbAndFtp : kDreAttrFtp) << kNames[i] << " cut " << cut.id();
        }
    };
    s.ci_cuts = 24;
    power_cut::run(s);
    kit.reset();
}

}  // namespace
