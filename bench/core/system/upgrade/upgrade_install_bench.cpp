// Installing a 24 MiB package of eight files from a RAM disk onto /system, beside `tar xzf` of the
// same package followed by `md5sum` of its files, measured in the same run; and the process's peak
// memory growth during an install beside the package's size.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 8;
constexpr std::size_t kFileBytes = 3u << 20;

std::string octal(std::size_t width, unsigned long long value) {
    char field[24];
    std::snprintf(field, sizeof field, "%0*llo", static_cast<int>(width - 1), value);
    return std::string(field, width);
}

std::string tarMember(const std::string& name, const std::string& content) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 8, octal(8, 0644));
    h.replace(108, 8, octal(8, 0));
    h.replace(116, 8, octal(8, 0));
    h.replace(124, 12, octal(12, content.size()));
    h.replace(136, 12, octal(12, 0));
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    h.replace(148, 7, std::string(checksum, 7));
    return h + content + std::string((512 - content.size() % 512) % 512, '\0');
}

std::string md5Of(const fs::path& file) {
    const std::string line = [&] {
        std::string out;
        if (FILE* p = popen(("md5sum " + file.string()).c_str(), "r")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
            pclose(p);
        }
        return out;
    }();
    std::string hex = line.substr(0, 32);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// One board, one package for the whole program: eight files of half-compressible data with their
// digests, copied to /system by the script.
struct Setup {
    testsupport::TempDir dir;
    std::unique_ptr<testboard::TestBoard> board;
    fs::path package;
    std::size_t packageBytes = 0;

    Setup() {
        kernel::clockStart(kernel::ClockMode::Real);
        testboard::Options o;
        o.startClock = false;
        board = std::make_unique<testboard::TestBoard>(dir.str(), o);
        fs::create_directories(dir.path() / "ramdrv");
        ios::iosMountFolder(kRamDrive, (dir.path() / "ramdrv").string(), 32ull << 20);
        const fs::path work = dir.path() / "work";
        fs::create_directories(work);
        std::mt19937 rng(62);
        std::string tar, script = "<upgrade>";
        for (int f = 0; f < kFiles; ++f) {
            std::string content(kFileBytes, '\0');
            for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>(rng() % 16 + 'a');
            const std::string name = "f" + std::to_string(f);
            std::ofstream(work / (name + ".bin"), std::ios::binary) << content;
            const std::string digest = md5Of(work / (name + ".bin")) + "\n";
            tar += tarMember(name + ".bin", content) + tarMember(name + ".md5", digest);
            script += "<copy><source>" + name + ".bin</source><dest>/system/" + name + ".bin</dest><md5>" + name +
                      ".md5</md5></copy>";
        }
        tar += tarMember("upgrade.xml", script + "</upgrade>") + std::string(1024, '\0');
        package = dir.path() / "usb0" / "upgrade.tgz";
        gzFile gz = gzopen(package.c_str(), "wb");
        gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size()));
        gzclose(gz);
        packageBytes = fs::file_size(package);
        fs::remove_all(work);
    }
    ~Setup() {
        board.reset();
        kernel::clockShutdown();
    }
    // Empties the RAM disk and removes what an install wrote.
    void clean() {
        for (const auto& e : fs::directory_iterator(dir.path() / "ramdrv")) fs::remove_all(e.path());
        for (const auto& e : fs::directory_iterator(dir.path() / "system")) fs::remove_all(e.path());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void ignore(const char*) {}

// doUpgrade in a kernel task, on the real clock.
int install() {
    int rc = -2;
    const TASK_ID t = testsupport::spawnTask([&] { rc = doUpgrade("/usb0/upgrade.tgz", kUpgradeTarget, ignore); },
                                             "tInstall", 112, 4000 * 16);
    while (!taskIsGone(t)) usleep(200);
    return rc;
}

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return 0;
}

// The package's size, the figure the install's memory growth is set beside.
void BM_UpgradePackageSize(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.packageBytes);
    state.counters["bytes"] = static_cast<double>(s.packageBytes);
}
BENCHMARK(BM_UpgradePackageSize)->Iterations(1);

// The peak resident size during one install above the resident size before it; the first
// benchmark of the program, so no earlier install left memory behind that this one reuses.
void BM_UpgradeInstallPeakMemory(benchmark::State& state) {
    Setup& s = setup();
    double growth = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the current size
        const long before = statusKiB("VmRSS:");
        if (install() != 0) state.SkipWithError("install failed");
        growth = static_cast<double>(statusKiB("VmHWM:") - before) * 1024;
        state.PauseTiming();
        s.clean();
        state.ResumeTiming();
    }
    state.counters["bytes"] = growth;
    state.SetLabel("vs:BM_UpgradePackageSize/iterations:1 max:0.2 metric:bytes");
}
BENCHMARK(BM_UpgradeInstallPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarXzfMd5sum(benchmark::State& state) {
    Setup& s = setup();
    const fs::path out = s.dir.path() / "tarout";
    const std::string command = "mkdir -p " + out.string() + " && tar xzf " + s.package.string() + " -C " +
                                out.string() + " && md5sum " + out.string() + "/*.bin > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("tar or md5sum failed");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TarXzfMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpgradeInstall(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        if (install() != 0) state.SkipWithError("install failed");
        state.PauseTiming();
        s.clean();
        state.ResumeTiming();
    }
    state.SetLabel("vs:BM_TarXzfMd5sum max:3");
}
BENCHMARK(BM_UpgradeInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
