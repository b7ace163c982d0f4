// Print jobs as the printer gets them: the style's prefix bytes, the text wrapped to the style's
// width (Banner: centred between two lines of stars), and a closing line break.
#include <algorithm>
#include <cstring>
#include <vector>

#include "report/printer_driver.h"

namespace {

constexpr u8 kBanner = 3;
constexpr u8 CR = '\r';
constexpr u8 LF = '\n';

void addStyleBytes(std::vector<u8>& out, const PrinterStyle& s) {
    if (s.present != 0) out.insert(out.end(), s.prefix.begin(), s.prefix.begin() + s.prefixLength);
}

void addBannerLine(std::vector<u8>& out, u16 width) {
    out.insert(out.end(), width, '*');
    out.insert(out.end(), {CR, LF});
}

void addLineFeeds(std::vector<u8>& out) { out.insert(out.end(), {CR, LF}); }

// Breaks at the last space within the width; a stretch without one goes width + 1 characters at a
// time with no break, as printers of this kind wrap it themselves.
void wordWrapMsg(std::vector<u8>& out, const u8* text, std::size_t length, u16 width) {
    while (length > width) {
        std::size_t space = width;
        while (space > 0 && text[space - 1] != ' ') --space;
        if (space > 0) {
            out.insert(out.end(), text, text + space);
            addLineFeeds(out);
        } else {
            space = static_cast<std::size_t>(width) + 1;
            out.insert(out.end(), text, text + space);
        }
        text += space;
        length -= space;
    }
    out.insert(out.end(), text, text + length);
}

}  // namespace

void formatMsg(const u8* job) {
    PrinterDriver& d = printer_driver();
    const std::size_t length = strnlen(reinterpret_cast<const char*>(job), kPrintJobBytes - 2);
    const u8 styleIndex = job[length + 1];
    const PrinterStyle empty;
    const PrinterStyle& style = styleIndex < kPrinterStyles ? d.styles[styleIndex] : empty;
    const u16 width = style.present != 0 ? style.width : 0;
    std::vector<u8> out;
    addStyleBytes(out, style);
    if (styleIndex == kBanner) {
        addBannerLine(out, width);
        if (length + 1 <= width) {
            out.insert(out.end(), (width - (length + 1)) / 2 + 1, ' ');
            out.insert(out.end(), job, job + length + 1);  // the terminator goes too
        } else {
            wordWrapMsg(out, job, length, width);
        }
    } else {
        wordWrapMsg(out, job, length, width);
    }
    const bool ends = (out.size() >= 2 && out[out.size() - 2] == CR) || (!out.empty() && out.back() == LF);
    if (!ends) addLineFeeds(out);
    if (styleIndex == kBanner) addBannerLine(out, width);
    if (out.size() > kPrinterBuffer) {  // cut, keeping the line break that ends the job
        out.resize(kPrinterBuffer - 2);
        addLineFeeds(out);
    }
    std::copy(out.begin(), out.end(), d.output);
    d.outputLength = static_cast<u16>(out.size());
    d.outputWritten = 0;
}

bool isSameCmd(const PrinterCommand& a, const PrinterCommand& b) {
    if (a.request.empty() || b.request.empty() || a.requestLength != b.requestLength) return false;
    for (std::size_t k = 0; k < a.requestLength; ++k) {
        if (a.request[k] != b.request[k]) return false;
        if (a.request[k] == 0) break;  // equal up to a shared zero byte
    }
    return true;
}

PrinterDriver& printer_driver() {
    static PrinterDriver driver;
    return driver;
}

void clearPrinterDriver() {
    PrinterDriver& d = printer_driver();
    std::memset(d.model, 0, sizeof d.model);
    for (auto& c : d.commands) c = PrinterCommand{};
    for (auto& s : d.styles) s = PrinterStyle{};
    d.outputLength = 0;
    d.outputWritten = 0;
    d.responseLength = 0;
    d.lastActivity = 0;
    d.jobPending = d.endOfReportPending = d.recoveryPending = false;
    d.status.store(PRINTER_OFFLINE);
}
