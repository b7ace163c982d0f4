// "Batch Scope" and "Enable Steriliser" against recording batch and steriliser blocks.
#include "effects_fixture.h"
#include "instrument/batch_hooks.h"

namespace instrument_test {
namespace {

using instrument_effects::kDone;

constexpr u8 kBatches = 30;
constexpr u8 kStatusBeforeInit = 5;  // the login status the test leaves in RAM before the write

struct BatchRecord {
    std::vector<std::string> calls;
    std::vector<u8> status_seen;  // the instrument's login status when a batch was re-initialised
};
BatchRecord& batch_record() {
    static BatchRecord r;
    return r;
}

class BatchEffectsTest : public EffectsTest {
protected:
    void SetUp() override {
        EffectsTest::SetUp();
        batch_record() = BatchRecord{};
        BatchHooks hooks;
        hooks.request_stop = [](u8 instance, const char16be* origin) {
            batch_record().calls.push_back("stop " + std::to_string(instance) + " " + narrow(origin));
        };
        hooks.batch_feature_init = [](u8 instance) {
            batch_record().calls.push_back("batch " + std::to_string(instance));
            batch_record().status_seen.push_back(instrument_ram()->status);
        };
        hooks.Steriliser_feature_init = [](u8 instance) {
            batch_record().calls.push_back("steriliser " + std::to_string(instance));
        };
        instrument_block::set_batch_hooks(hooks);
        ram()->status = kStatusBeforeInit;
        ram()->max_im = 0;
    }
    void TearDown() override {
        instrument_block::set_batch_hooks({});
        EffectsTest::TearDown();
    }
    static std::vector<std::string> numbered(const std::string& what, u8 count) {
        std::vector<std::string> v;
        for (u8 i = 0; i < count; ++i) v.push_back(what + " " + std::to_string(i));
        return v;
    }
    static std::vector<std::string> stops(const std::string& origin) {
        std::vector<std::string> v;
        for (u8 i = 0; i < kBatches; ++i) v.push_back("stop " + std::to_string(i) + " " + origin);
        return v;
    }
    static std::vector<std::string> reinitialisation() {
        auto v = numbered("steriliser", 2);
        const auto batches = numbered("batch", kBatches);
        v.insert(v.end(), batches.begin(), batches.end());
        return v;
    }
    // The RAM record was built again (the login status and "Max IM" back to their start values).
    bool ram_reinitialised() { return ram()->status == 0 && ram()->max_im == 2; }
    std::vector<std::string>& batch_calls() { return batch_record().calls; }
};

TEST_F(BatchEffectsTest, BatchScopeStopsEveryBatchInTheWritersNameAndReinitialisesNothingWithoutTheSteriliser) {
    recorder().user = 2;  // "Oper"
    nv()->batch_scope = 1;
    EXPECT_EQ(write(600, 7), kDone);
    EXPECT_EQ(batch_calls(), stops("Oper"));
    EXPECT_EQ(calls(), std::vector<std::string>{"user 7 0"});
    EXPECT_FALSE(ram_reinitialised());
    EXPECT_EQ(nv()->batch_scope, 1);
}

TEST_F(BatchEffectsTest, BatchScopeWithTheSteriliserOnThenReinitialisesEverything) {
    nv()->enable_steriliser = 1;
    nv()->batch_scope = 0;  // "Instrument": the steriliser sets it back to "Group"
    EXPECT_EQ(write(600), kDone);
    auto expected = stops("Eng");
    const auto init = reinitialisation();
    expected.insert(expected.end(), init.begin(), init.end());
    EXPECT_EQ(batch_calls(), expected);
    // The batches are re-initialised before the instrument's RAM record.
    EXPECT_EQ(batch_record().status_seen, std::vector<u8>(kBatches, kStatusBeforeInit));
    EXPECT_TRUE(ram_reinitialised());
    EXPECT_EQ(nv()->batch_scope, 1);
}

TEST_F(BatchEffectsTest, NobodyLoggedInStopsWithAnEmptyOrigin) {
    recorder().user = 0;
    EXPECT_EQ(write(600), kDone);
    EXPECT_EQ(batch_calls(), stops(""));
}

TEST_F(BatchEffectsTest, EnableSteriliserReinitialisesOnlyWhenSet) {
    nv()->enable_steriliser = 0;
    EXPECT_EQ(write(601), kDone);
    EXPECT_TRUE(batch_calls().empty());
    EXPECT_FALSE(ram_reinitialised());
    EXPECT_TRUE(calls().empty());

    nv()->enable_steriliser = 1;
    EXPECT_EQ(write(601), kDone);
    EXPECT_EQ(batch_calls(), reinitialisation());  // no batch is stopped
    EXPECT_TRUE(ram_reinitialised());
    EXPECT_EQ(nv()->batch_scope, 1);
}

TEST_F(BatchEffectsTest, WithoutBatchOrSteriliserBlocksOnlyTheInstrumentIsReinitialised) {
    instrument_block::set_batch_hooks({});
    nv()->enable_steriliser = 1;
    EXPECT_EQ(write(600), kDone);
    EXPECT_TRUE(batch_calls().empty());
    EXPECT_TRUE(calls().empty());  // no user is looked up when there is no batch to stop
    EXPECT_TRUE(ram_reinitialised());
}

}  // namespace
}  // namespace instrument_test
