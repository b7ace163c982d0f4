// The FTP route: the locked history files sent to the primary or secondary server.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "history/am_archiver.h"
#include "ios/ios.h"
#include "net/ftp_client.h"
#include "net/ping.h"

namespace {

constexpr int kXferAttempts = 2;
constexpr int kXferPause = 60;  // system clock ticks after a failed attempt
// Tested against fileFormat: kFtpCsv sends just the conversion, kFtpBoth sends both, and another
// value sends just the history file.
constexpr u8 kFtpCsv = 1, kFtpBoth = 2;
constexpr const char* kUploadSuffix = ".part";  // a history file's name while it is being sent

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the name.
// The pointer is into path and is good only while path lives unchanged.
const char* fileName(const std::string& path) { return path.c_str() + path.find_last_of('/') + 1; }

}  // namespace

// Every component after the first is made on the server; errors are ignored (a folder that exists
// refuses MKD), and the first component must exist.
void AM_Archiver::makeFtpPath(u8 server, const std::string& path) {
    std::string soFar;
    std::size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
        const std::string component = path.substr(i, j - i);
        // For "/a/b" the leading slash gives an empty component, which does not count as the
        // first: "a" is taken as existing, and "b" is made with "/a" as its folder.
        if (!component.empty()) {
            if (!first) {
                int ctrl = -1, data = -1;
                if (ftpXfer(config_.server[server].c_str(), config_.user[server].c_str(),
                            config_.password[server].c_str(), "", "MKD %s", soFar.c_str(), component.c_str(), &ctrl,
                            &data) == 0) {
                    close(data);
                    ftpCommand(ctrl, "QUIT");
                    close(ctrl);
                }
            }
            first = false;
        }
        soFar = path.substr(0, j);
        i = j + 1;
    }
}

// The file goes under a temporary name and takes its own only once the server confirmed every byte:
// a cut or refused transfer never leaves a file on the server that looks complete.
AmCopy AM_Archiver::ftpFileToServer(int source, const AmSliceCopy& slice, u8 server) {
    const std::string& remote = config_.ftpRemotePath;
    const std::string finalName = fileName(slice.path);
    const std::string tempName = finalName + kUploadSuffix;
    int ctrl = -1, data = -1;
    bool started = false;
    for (int attempt = 0; attempt < kXferAttempts && !started && routeActive(AM_ROUTE_FTP); ++attempt) {
        started =
            ftpXfer(config_.server[server].c_str(), config_.user[server].c_str(), config_.password[server].c_str(), "",
                    "STOR %s", remote.c_str(), tempName.c_str(), &ctrl, &data) == 0;
        if (!started) taskDelay(kXferPause);
    }
    // A route stopped during the attempts gives Cut, so the caller raises no server alarm for it.
    if (!started) return routeActive(AM_ROUTE_FTP) ? AmCopy::Failed : AmCopy::Cut;
    AmCopy result = copySliceBytes(source, slice, AM_ROUTE_FTP, [&](const char* bytes, std::size_t n) {
        // A short write counts as a failure; returning false makes copySliceBytes stop with
        // Failed.
        if (ftpDataWrite(data, bytes, n) == static_cast<long>(n)) return true;
        std::printf("ERROR AM_Archiver failed to write %s/%s\n", remote.c_str(), fileName(slice.path));
        return false;
    });
    // In FTP the close of the data connection marks the end of the file, so it comes before the
    // upload is ended on the control connection.
    close(data);
    int reply = 0;
    // amFtpEndUpload stands first in the condition so that it also runs after a cut or failed
    // copy. Its failure changes only Copied; Cut stays Cut.
    if (!amFtpEndUpload(ctrl, result == AmCopy::Copied, tempName, &finalName, &reply) && result == AmCopy::Copied)
        result = AmCopy::Failed;
    return result;
}

// The caller's *next keeps the place: it moves past a slice once that is sent or its file cannot
// be opened, so a later call resumes at the slice that was cut or failed. True means the whole
// list was passed.
bool AM_Archiver::ftpHistoryFilesToServer(std::vector<AmSliceCopy>& slices, std::size_t* next, u8 group, u8 server,
                                          bool unattended) {
    (void)group;
    AM_RouteArchive& ftp = routes_[AM_ROUTE_FTP];
    if (ftp.stop != 0) return false;
    u8* status = services_.live.serverStatus[server];
    setStatus(status, AM_CONNECTING);
    bool failed = false;
    const bool csv = ftp.fileFormat == kFtpCsv || ftp.fileFormat == kFtpBoth;
    if (csv) startTranslation();
    if (!failed && !config_.ftpRemotePath.empty()) makeFtpPath(server, config_.ftpRemotePath);
    if (!failed && ping(config_.server[server].c_str(), FTP_DEFAULT_PORT) != OK) failed = true;
    while (!failed && *next < slices.size() && routeActive(AM_ROUTE_FTP)) {
        const AmSliceCopy& s = slices[*next];
        const int source = ios::iosOpen(s.path.c_str(), O_RDONLY);
        bool clearMark = false;
        if (source < 0) {
            std::printf("ERROR AM_Archiver failed to open %s\n", s.path.c_str());
        } else {
            ios::FileStat st;
            const bool stated = ios::iosFstat(source, &st) == 0;
            // With CSV alone the binary counts as copied, so the result hangs on the conversion
            // below.
            AmCopy sent = ftp.fileFormat == kFtpCsv ? AmCopy::Copied : ftpFileToServer(source, s, server);
            // The upload has read the descriptor to its end, so it is rewound before the
            // conversion reads it again.
            if (sent == AmCopy::Copied && csv && routeActive(AM_ROUTE_FTP) &&
                (ios::iosLseek(source, 0, SEEK_SET) != 0 ||
                 !csvFileToServer(source, s, server, stated ? st.modified : 0)))
                sent = AmCopy::Failed;
            if (sent == AmCopy::Copied && !routeActive(AM_ROUTE_FTP)) sent = AmCopy::Cut;
            failed = sent == AmCopy::Failed;
            // Only an unattended archive of an inactive slice clears the FTP attribute; the other
            // attribute bits are written back as they were read.
            clearMark = sent == AmCopy::Copied && unattended && !s.active && stated &&
                        ios::iosIoctl(source, ios::kFioAttribSet, st.attributes & ~kDreAttrFtp) == 0;
            ios::iosClose(source);
            if (sent != AmCopy::Copied) break;
        }
        markSlice(s.slice, false, clearMark ? kDreAttrFtp : 0);
        ++*next;
        setStatus(status, *next == slices.size() ? AM_COMPLETE : AM_TRANSFERRING);
    }
    const bool done = !failed && *next == slices.size();
    u8& failedByte = server == 0 ? ftp.primaryFailed : ftp.secondaryFailed;
    if (failed) {
        // The alarm is raised on the change from 0 to 1, not again at each failed attempt.
        if (failedByte == 0) alarm(server == 0 ? kAmAlarmFtpPrimary : kAmAlarmFtpSecondary, true);
        failedByte = 1;
        setStatus(status, AM_FAILED);
    } else if (!done) {
        // A cut shows as failed in the status but leaves the failure byte and the alarm as they
        // were.
        setStatus(status, AM_FAILED);
    } else if (failedByte != 0) {
        failedByte = 0;
        alarm(server == 0 ? kAmAlarmFtpPrimary : kAmAlarmFtpSecondary, false);
        // When the primary recovers, a failure noted for the secondary is withdrawn with it.
        if (server == 0 && ftp.secondaryFailed != 0) {
            ftp.secondaryFailed = 0;
            alarm(kAmAlarmFtpSecondary, false);
        }
    }
    return done;
}
