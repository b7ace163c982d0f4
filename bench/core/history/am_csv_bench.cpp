// The archiver's CSV conversion of a 400 kB history file (16 points at 1 s, every CSV switch on)
// into a memory-backed folder, beside the codec decoding the same bytes and formatting each cell of
// the same rows with snprintf, in the same run: at most twice that. CPU time: the conversion's
// pauses are waits, and here they do nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "am_csv_fixture.h"
#include "history/uhh_file_codec.h"

namespace {

constexpr std::size_t kPoints = 16, kFileBytes = 400 * 1024;

// Built on the first call and kept for the process, so both benchmarks work on identical bytes and
// neither times the building.
const std::vector<u8>& historyBytes() {
    static const std::vector<u8> bytes = [] {
        csvtest::FileSpec s;
        for (std::size_t p = 0; p < kPoints; ++p) s.points.push_back(csvtest::analogue("P" + std::to_string(p), 2));
        std::vector<u8> out;
        // The row count doubles from 4096 until the encoded file reaches 409,600 bytes. Each pass
        // builds the whole file again from row 0, so the rows are cleared first and the result can
        // overshoot the target.
        for (int n = 4096; out.size() < kFileBytes; n *= 2) {
            s.rows.clear();
            for (int k = 0; k < n; ++k) {
                csvtest::Row r;
                // Times count eighths of a second, so a step of 8 gives the 1 s spacing: row 10 is
                // at 80.
                r.time = k * 8.0;
                // Values swing between 15 and 25, and p shifts the phase so that the columns
                // differ within a row.
                for (std::size_t p = 0; p < kPoints; ++p) r.values.push_back({20 + std::sin(k * 0.01 + p) * 5, 0, 4});
                s.rows.push_back(r);
            }
            out = csvtest::buildFile(s);
        }
        return out;
    }();
    return bytes;
}

// Answers at once and never refuses, so the measured time holds no waiting on the host's side.
class Host : public AmCsvHost {
public:
    bool active() override { return true; }
    bool makeRoom(f64) override { return true; }
    void pause(int) override {}
    const char16be* caption(i8, i32) override { return nullptr; }
};

void BM_DecodeAndPrintfCells(benchmark::State& state) {
    const std::vector<u8>& bytes = historyBytes();
    char cell[64];
    for (auto _ : state) {
        // Decoding uses up the decoder, so each iteration starts a new one at the first byte.
        history::UhhFileDecoder d(bytes);
        history::UhhRecord r;
        std::size_t written = 0;
        while (d.next(&r) == history::HistError::Ok) {
            // Other record kinds are decoded too, but only samples have cells to format.
            if (const auto* s = std::get_if<history::UhhSampleRecord>(&r.body)) {
                for (f64 v : s->values)
                    written += static_cast<std::size_t>(std::snprintf(cell, sizeof cell, "%.*f", 2, v));
            }
        }
        // Using the summed lengths keeps the compiler from discarding the formatting.
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_DecodeAndPrintfCells)->Unit(benchmark::kMillisecond);

void BM_GenerateCsv(benchmark::State& state) {
    const std::vector<u8>& bytes = historyBytes();
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps runs at the same time out of each other's folders.
    const std::filesystem::path dir = base / ("am_csv_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "out");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loop opens it.
    std::ofstream(dir / "h.uhh", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ios::iosMountFolder("/bench", dir.string(), 0);
    AM_TimeFormatter formatter;
    AM_CsvSetup setup;
    setup.formatter = &formatter;
    AmCsvTarget target;
    target.folder = "/bench/out";
    Host host;
    for (auto _ : state) {
        // A fresh descriptor starts each conversion at the beginning of the file.
        const int fd = ios::iosOpen("/bench/h.uhh", O_RDONLY);
        if (generateCsv(fd, 0, kAmNoLimit, target, setup, host) != HISTORY_EOF)
            state.SkipWithError("conversion failed");
        ios::iosClose(fd);
    }
    state.SetLabel("vs:BM_DecodeAndPrintfCells max:2");
    ios::iosReset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GenerateCsv)->Unit(benchmark::kMillisecond);

}  // namespace
