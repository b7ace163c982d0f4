/*
 * Appends text entries to one log file until it reaches its size cap, after which new text is
 * silently dropped; the cap is tested before the entry is added, so the last one may end beyond
 * it.
 */
#include "nvmem/error_log.h"

#include <string>

#include "nvmem/volume_file.h"

namespace {

// Flash volume 1, where the system keeps its own files.
constexpr char kErrorLogFile[] = "/system/errorlog.txt";

ErrorLogStampSource g_stampSource = nullptr;

bool belowCap() {
    const auto size = volume_file::size(kErrorLogFile);
    // A file without a size counts as below the cap, so the first entry can create it.
    return !size || *size < kErrorLogCap;
}

}  // namespace

void error_log::setStampSource(ErrorLogStampSource source) { g_stampSource = source; }

ErrorLogStampSource error_log::stampSource() { return g_stampSource; }

const char* error_log::path() { return kErrorLogFile; }

void bspErrorLog(const char* text) {
    if (!belowCap()) return;
    char stamp[kErrorLogStampMax + 1] = {};
    if (g_stampSource != nullptr) g_stampSource(stamp, sizeof stamp);
    // Ends the text even if the source filled the whole array.
    stamp[kErrorLogStampMax] = '\0';
    std::string entry = "\n";
    entry += stamp;
    entry += '\n';
    if (text != nullptr) {
        entry += text;
        entry += '\n';
    }
    volume_file::append(kErrorLogFile, entry);
}

void bspErrorAppend(const char* text) {
    if (!belowCap()) return;
    std::string entry = text != nullptr ? text : "";
    entry += '\n';
    volume_file::append(kErrorLogFile, entry);
}

void bspErrorLogTest() { bspErrorLog("Error log test message"); }
