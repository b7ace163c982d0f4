// The archiver's copies of one 4 MB history file, each beside what a plain host program does with
// the same file in the same run: to the stick (a folder volume of its own size) beside an 8 KiB
// read/write loop into a file beside the target with the same closing steps (sync, rename over the
// target, sync of the folder), and to a pyftpdlib server on loopback beside
// `curl -T` of it to the same server. The stick copies run on an empty stick and on one holding
// 1000 files already (what the volume keeps count of must not cost a walk per write).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "am_test_kit.h"

namespace {

using namespace amtest;

constexpr std::size_t kFileBytes = 4u << 20;
const char* const kName = "G1~19700101_A1B2C31E00000001.uhh";

// A kit on the real clock with one 4 MB slice, its task attached to the recording's exchange.
struct Archive {
    Archive() : kit(true, 256ull << 20) {
        kit.config.rate = 0;
        slice = kit.addSlice(kName, pattern(kFileBytes, 1), get_ticks(), kUsbAndFtp);
        kit.makeBlock();
        kit.cycle();
        kit.archiver().config() = kit.config;
        for (u8 r = 0; r < AM_ROUTES; ++r) {
            kit.archiver().route(r).state = AM_READY;
            kit.archiver().route(r).transferInProgress = 1;  // as an archive sets it around its copies
        }
    }
    // Files an earlier archive left on the stick.
    void fillStick(int files) const {
        fs::create_directories(kit.stick() / "old");
        for (int i = 0; i < files; ++i) std::ofstream(kit.stick() / "old" / std::to_string(i)) << "x";
    }
    std::string source() const { return (kit.root() / slice->path.substr(1)).string(); }
    // One copy of the slice's file on the route (server 0 for FTP); false when it failed.
    bool copy(u8 route) {
        bool ok = false;
        kit.run([&] {
            const AmSliceCopy c{slice, slice->path, slice->size, false};
            const int source = ios::iosOpen(slice->path.c_str(), O_RDONLY);
            ok = (route == AM_ROUTE_USB ? kit.archiver().copyFileToMedia(source, c, "/usb0/", 0)
                                        : kit.archiver().ftpFileToServer(source, c, 0)) == AmCopy::Copied;
            ios::iosClose(source);
        });
        return ok;
    }
    Kit kit;
    DRE_SLICE_T* slice = nullptr;
};

void BM_PlainCopyToStick(benchmark::State& state) {
    Archive a;
    a.fillStick(static_cast<int>(state.range(0)));
    const std::string target = (a.kit.stick() / "plain.uhh").string();
    const std::string temporary = target + ".tmp";
    std::vector<char> buffer(8192);
    for (auto _ : state) {
        const int in = ::open(a.source().c_str(), O_RDONLY);
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        long n = 0;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
        }
        ::fsync(out);
        ::close(out);
        ::close(in);
        if (::rename(temporary.c_str(), target.c_str()) != 0) state.SkipWithError("rename");
        const int folder = ::open(a.kit.stick().c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(folder);
        ::close(folder);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PlainCopyToStick)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFileToMedia(benchmark::State& state) {
    Archive a;
    a.fillStick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!a.copy(AM_ROUTE_USB)) state.SkipWithError("the copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.SetLabel("vs:BM_PlainCopyToStick/" + std::to_string(state.range(0)) + " max:4");
}
BENCHMARK(BM_CopyFileToMedia)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// pyftpd_archive.py serving home with user "u", password "p", on a free loopback port.
class FtpServer {
public:
    explicit FtpServer(const fs::path& home) {
        fs::create_directories(home / "archive");
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 2);
            const std::string h = home.string(), log = (home.parent_path() / "ftp.log").string();
            ::execl("/usr/bin/python3", "python3", PYFTPD_ARCHIVE_SCRIPT, h.c_str(), log.c_str(), "normal", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::FILE* said = ::fdopen(out[0], "r");
        if (said != nullptr && std::fscanf(said, "PORT %d", &port_) != 1) port_ = 0;
        if (said != nullptr) std::fclose(said);
    }
    ~FtpServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

void BM_CurlUpload(benchmark::State& state) {
    Archive a;
    FtpServer server(a.kit.root() / "server");
    const std::string command =
        "curl -s -S -T " + a.source() + " ftp://u:p@127.0.0.1:" + std::to_string(server.port()) + "/archive/curl.uhh";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpFileToServer(benchmark::State& state) {
    Archive a;
    FtpServer server(a.kit.root() / "server");
    a.kit.archiver().config().destination = 1;
    a.kit.archiver().config().server[0] = "127.0.0.1:" + std::to_string(server.port());
    for (auto _ : state) {
        if (!a.copy(AM_ROUTE_FTP)) state.SkipWithError("the transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.SetLabel("vs:BM_CurlUpload max:1.5");
}
BENCHMARK(BM_FtpFileToServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
