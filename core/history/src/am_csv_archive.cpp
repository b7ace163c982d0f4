// The archive task's CSV steps: the setup of an archive's conversions, and one history file
// converted beside its USB copy or into the FTP remote folder.
#include <cstdio>

#include "history/am_archiver.h"
#include "ios/ios.h"
#include "kernel/kernel.h"

namespace {

// The archive as the conversion sees it.
class ArchiveHost : public AmCsvHost {
public:
    ArchiveHost(AM_Archiver& archiver, u8 route, bool demand) : archiver_(archiver), route_(route), demand_(demand) {}
    bool active() override { return archiver_.routeActive(route_); }
    // Only the USB route needs room on the stick, so for FTP the answer is yes without asking.
    bool makeRoom(f64 bytes) override { return route_ != AM_ROUTE_USB || archiver_.moreMediaSpace(bytes, demand_); }
    void pause(int ticks) override { taskDelay(ticks); }
    const char16be* caption(i8 enumeration, i32 value) override {
        const AmServices& s = archiver_.services();
        // A null result makes AM_CsvStream::caption() fall back to its English texts.
        return s.caption != nullptr ? s.caption(s.context, enumeration, value) : nullptr;
    }

private:
    // A reference is enough, because each host lives on the stack of the archiver method that runs
    // the conversion.
    AM_Archiver& archiver_;
    u8 route_;
    bool demand_;
};

// Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is returned.
// The pointer leads into the caller's string and is valid only as long as that is.
const char* baseName(const std::string& path) { return path.c_str() + path.find_last_of('/') + 1; }

// A cancelled conversion counts as converted, so stopping a route prints no error. True therefore
// does not prove that the CSV file is complete.
bool converted(int status) { return status == HISTORY_EOF || status == CANCELLED; }

}  // namespace

// Rebuilds csvSetup_ from the configuration. It has to run before csvFileToMedia() or
// csvFileToServer(), which pass csvSetup_ on as it stands.
int AM_Archiver::startTranslation() {
    formatter_.getDateFormat(config_.dateOrder);
    csvSetup_ = AM_CsvSetup{};
    csvSetup_.dateFormat = config_.csvDateFormat;
    csvSetup_.values = config_.csvValues;
    csvSetup_.messages = config_.csvMessages;
    csvSetup_.headers = config_.csvHeaders;
    csvSetup_.headings = config_.csvHeadings;
    csvSetup_.tabDelimited = config_.csvTabDel;
    csvSetup_.separator = config_.csvTabDel != 0 ? '\t' : ',';
    // Set last, so it replaces whichever of tab and comma was chosen above.
    if (!stopRequested() && config_.country == "CH" && config_.language == "de") csvSetup_.separator = ';';
    csvSetup_.formatter = &formatter_;
    return 1;
}

bool AM_Archiver::csvFileToMedia(int source, const AmSliceCopy& slice, const std::string& csvFolder, i64 mtime,
                                 u32 allowance, bool demand) {
    ArchiveHost host(*this, AM_ROUTE_USB, demand);
    AmCsvTarget target;
    // AM_CsvStream::open() puts its own slash before the file name, so trailing ones are removed
    // next; a lone "/" is kept.
    target.folder = csvFolder;
    while (target.folder.size() > 1 && target.folder.back() == '/') target.folder.pop_back();
    target.allowance = allowance;
    // For an active slice reading stops at slice.size, so records appended later are left out.
    // kAmNoLimit also tells generateCsv() that the end of the data may serve as the end of the
    // last CSV file.
    const int st = generateCsv(source, mtime, slice.active ? slice.size : kAmNoLimit, target, csvSetup_, host);
    if (!converted(st)) std::printf("ERROR AM_Archiver failed to generate %s CSV\n", baseName(slice.path));
    return converted(st);
}

bool AM_Archiver::csvFileToServer(int source, const AmSliceCopy& slice, u8 server, i64 mtime) {
    ArchiveHost host(*this, AM_ROUTE_FTP, false);
    AmCsvTarget target;
    target.folder = config_.ftpRemotePath;
    // These pointers borrow the strings in config_, which must not change while the conversion
    // runs. A non-null server is also what makes AM_CsvStream choose FTP.
    target.server = config_.server[server].c_str();
    target.user = config_.user[server].c_str();
    target.password = config_.password[server].c_str();
    const int st = generateCsv(source, mtime, slice.active ? slice.size : kAmNoLimit, target, csvSetup_, host);
    if (!converted(st))
        std::printf("ERROR AM_Archiver failed to generate %s/%s CSV\n", config_.ftpRemotePath.c_str(),
                    baseName(slice.path));
    return converted(st);
}
