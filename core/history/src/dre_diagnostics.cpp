// Console diagnostics of the history catalogue (the recording task's maintenance messages).
#include <fcntl.h>

#include <cstdio>

#include "history/dre_hist_mgr.h"
#include "history/uhh_records.h"
#include "ios/ios.h"

// Prints the history catalogue, group by group with its slices, and checks single files against
// expected figures. Both methods walk the same linked lists of groups and slices, and change
// nothing in them. The check reads the file again from disk, so it tests the stored bytes and not
// just the catalogue entry.
void DreHistMgr::printSummary() const {
    std::printf("DRE HISTORY (Instr %lu, UhhNo %u):\n", static_cast<unsigned long>(instrumentId_),
                static_cast<unsigned>(history::kUhhNumber));
    for (const DRE_GROUP_HIST_T* h = histories_; h != nullptr; h = h->next) {
        std::printf("  Group %u, \tsize%7lu,  %u slice%s:\n", static_cast<unsigned>(h->group),
                    static_cast<unsigned long>(h->totalSize), static_cast<unsigned>(h->sliceCount),
                    h->sliceCount < 2 ? "" : "s");
        for (const DRE_SLICE_T* s = h->first; s != nullptr; s = s->next) {
            std::printf("    %06lX \tsize%7lu", static_cast<unsigned long>(s->sequence),
                        static_cast<unsigned long>(s->size));
            if (s->active != 0) std::printf("  (ACTIVE)");
            std::printf("\n");
        }
    }
}

// A size of 0 means that the file is expected to be absent, so a missing slice passes and a
// present one fails. The outcome is both printed and returned.
bool DreHistMgr::verify(u8 group, u32 sequence, u32 size, u32 byteSum, u32 shiftXor) const {
    std::printf("Verify file %ld/%06lX: ", static_cast<long>(group), static_cast<unsigned long>(sequence));
    const DRE_GROUP_HIST_T* h = findGroup(group);
    const DRE_SLICE_T* slice = nullptr;
    // An unknown group gives an empty walk and so counts as a missing slice.
    for (const DRE_SLICE_T* s = h != nullptr ? h->first : nullptr; s != nullptr; s = s->next) {
        if (s->sequence == sequence) slice = s;
    }
    if (slice == nullptr) {
        if (size == 0) {
            std::printf("PASS\n");
            return true;
        }
        std::printf(h == nullptr ? "****FAIL****: Missing group\n" : "****FAIL****: Missing file\n");
        return false;
    }
    if (size == 0) {
        std::printf("****FAIL****: Unexpected file\n");
        return false;
    }
    const int fd = ios::iosOpen(slice->path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::printf("****FAIL****: File inaccessible\n");
        return false;
    }
    u32 count = 0, sum = 0, x = 0;
    unsigned shift = 0;
    unsigned char chunk[512];
    long got = 0;
    // A read error ends the loop just as the end of the file does; bytes lost that way show up as
    // a count that differs from size.
    while ((got = ios::iosRead(fd, reinterpret_cast<char*>(chunk), sizeof chunk)) > 0) {
        for (long i = 0; i < got; ++i) {
            ++count;
            sum += chunk[i];
            // The shift makes the value depend on byte order, which the plain sum does not: bytes
            // 1, 2 give 1 ^ 4 = 5, but 2, 1 give 2 ^ 2 = 0. It wraps after 24, the last shift that
            // keeps a whole byte within 32 bits.
            x ^= static_cast<u32>(chunk[i]) << shift;
            shift = shift == 24 ? 0 : shift + 1;
        }
    }
    ios::iosClose(fd);
    if (count == size && sum == byteSum && x == shiftXor) {
        std::printf("PASS\n");
        return true;
    }
    std::printf("****FAIL****: Size = %lu,\n", static_cast<unsigned long>(count));
    std::printf("  ByteSum = %lu, ShiftXor = %08lX\n", static_cast<unsigned long>(sum), static_cast<unsigned long>(x));
    return false;
}
