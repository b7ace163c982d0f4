// What the USB printer side hands the instrument: the first byte picks printer.uhi (the rest read
// as the description file for the model "LP-80") or the printer's IEEE 1284 device ID (its fields
// looked up as the identification does).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/printer_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) != 0) {
        std::string field;
        for (const char* key : {"MDL:", "MFG:", "CMD:"}) (void)parseIEE1284DeviceID(data + 1, size - 1, key, &field);
        return 0;
    }
    clearPrinterDriver();
    PrinterDriver& d = printer_driver();
    d.matched = 0;
    d.lastSection = 0;
    std::strcpy(d.model, "LP-80");
    std::vector<char> text(data + 1, data + size);
    std::FILE* f = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) std::abort();
    (void)process_uhi_file(f, "printer.uhi");
    std::fclose(f);
    return 0;
}
