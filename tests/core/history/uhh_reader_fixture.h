#pragma once
// Fixture of the history reader tests: manual time, the exchanges, a fake /history volume with a
// history builder, and a walk that collects every sample a walker steps over.
#include <gtest/gtest.h>

#include <memory>

#include "exchange/exchange.h"
#include "fake_history_fixture.h"
#include "history/uhh_walker.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "testsupport/uhh_history_builder.h"

namespace historytest {

struct WalkedSample {
    f64 time = 0;
    std::vector<f64> values;
    std::vector<u8> statuses;
};

class UhhReaderTest : public FakeHistoryTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeHistoryTest::SetUp());
        builder = std::make_unique<HistoryBuilder>(volume);
    }
    void TearDown() override {
        hist.reset();
        FakeHistoryTest::TearDown();
    }

    history::UhhGroupHist& group() {
        if (!hist) hist = std::make_unique<history::UhhGroupHist>(nullptr, "/history", kInstrument, 0, 0xFF, kGroup);
        return *hist;
    }

    static WalkedSample current(const history::UhhDataItem& item) {
        WalkedSample s{item.startTime, {}, {}};
        for (u16 p = 0; p < item.pointCount; ++p) {
            for (u8 v = 0; v < item.points[p].valueCount; ++v) {
                s.values.push_back(item.points[p].values[v].value);
                s.statuses.push_back(item.points[p].values[v].status);
            }
        }
        return s;
    }

    // Every sample from the earliest data on; the status the walk ended with.
    std::vector<WalkedSample> walkForward(history::UhhWalker& w, history::UhhDataItem& item,
                                          history::UhhStatus* stop = nullptr) {
        std::vector<WalkedSample> out;
        f64 t = 0;
        history::UhhStatus st = w.setTixEarliest(&t);
        while (st == history::UhhStatus::Ok) {
            const i32 before = item.sampleCount;
            history::ENUM_UhhWalkCode code{};
            st = w.nextDataRecord(&code, history::kUhhNoLimit);
            if (st == history::UhhStatus::Ok && item.sampleCount != before) out.push_back(current(item));
        }
        if (stop != nullptr) *stop = st;
        return out;
    }

    // The values a reader forms for sample k of the builder's points.
    std::vector<f64> expected(long k) const {
        std::vector<f64> out;
        for (std::size_t p = 0; p < builder->points().size(); ++p) {
            const auto& h = builder->points()[p];
            const history::UhhPointLayout point{h.storage, h.offset};
            for (int v = 0; v < (h.storage.minMax ? 2 : 1); ++v) {
                history::UhhGroupState s;
                history::UhhLayout layout{{point}};
                s.reset(layout);
                s.values[0] = history::uhhStoredImage(point, sampleValue(k, p) - v);
                out.push_back(s.value(layout, 0));
            }
        }
        return out;
    }

    std::unique_ptr<HistoryBuilder> builder;
    std::unique_ptr<history::UhhGroupHist> hist;
};

}  // namespace historytest
