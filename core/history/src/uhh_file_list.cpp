// Listing and ordering history files by the numbers in their names.
#include <algorithm>
#include <cctype>

#include "history/history_fs.h"
#include "history/uhh_group_hist.h"

namespace history {
namespace {

// Finds .uhh files in a directory and its immediate subdirectories and reads four hexadecimal
// numbers from the end of each name. The constructor scans once and keeps the files whose numbers
// lie within the given bounds; numbers() and sort() then work on that list alone. sort() returns
// pointers into the list, so they hold only while it is unchanged.
constexpr std::array<int, UhhFileList::kNumbers> kDigits = {6, 2, 2, 6};
constexpr std::size_t kNameDigits = 16;
constexpr std::size_t kMinName = 20;

// Catches "." and "..", which would lead the search back into the same directory or up to its
// parent.
bool skipped(const std::string& name) { return name.size() < 3 && !name.empty() && name[0] == '.'; }

}  // namespace

// Works from the end of the name, so any prefix may come before the 16 digits and the extension.
// When it returns false, some of the numbers may already have been overwritten.
bool UhhFileList::parse(const std::string& name, std::array<u32, 4>* numbers) {
    if (name.size() < kMinName) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".uhh") return false;
    std::size_t at = name.size() - 4 - kNameDigits;
    for (int i = 0; i < kNumbers; ++i) {
        u32 v = 0;
        for (int d = 0; d < kDigits[i]; ++d, ++at) {
            const char c = name[at];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            // Each digit shifts the value by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
            v = v * 16 +
                static_cast<u32>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        (*numbers)[i] = v;
    }
    return true;
}

UhhFileList::UhhFileList(const std::string& dir, const u32* lows, const u32* highs, int n) {
    searchDir(dir, {}, lows, highs, n);
}

void UhhFileList::searchDir(const std::string& dir, const std::string& subdir, const u32* lows, const u32* highs,
                            int n) {
    const std::string here = subdir.empty() ? dir : dir + "/" + subdir;
    for (const std::string& name : listDirectory(here)) {
        if (skipped(name)) continue;
        const std::string path = here + "/" + name;
        if (path.size() > kMaxPath) continue;  // never cut a path: a cut one names another file
        // Only the top level descends, so the search ends one level down.
        if (subdir.empty() && isDirectory(path)) {
            searchDir(dir, name, lows, highs, n);
            continue;
        }
        matchFile(name, subdir, lows, highs, n);
    }
}

void UhhFileList::matchFile(const std::string& name, const std::string& subdir, const u32* lows, const u32* highs,
                            int n) {
    UhhFileName f{name, subdir, {}};
    if (!parse(name, &f.numbers)) return;
    // Bounds are inclusive and apply to the first n numbers; the others are not filtered.
    for (int i = 0; i < n && i < kNumbers; ++i) {
        if (f.numbers[i] < lows[i] || f.numbers[i] > highs[i]) return;
    }
    // Inserting at the front puts the file found last first. Since sort() is stable and keeps the
    // first of equal numbers, that file is the one it returns.
    files_.insert(files_.begin(), std::move(f));
}

std::vector<u32> UhhFileList::numbers(int i) const {
    std::vector<u32> values;
    for (const auto& f : files_) values.push_back(f.numbers[static_cast<std::size_t>(i)]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

std::vector<const UhhFileName*> UhhFileList::sort(int i, bool wrap) const {
    const std::size_t k = static_cast<std::size_t>(i);
    std::vector<const UhhFileName*> out;
    for (const auto& f : files_) out.push_back(&f);
    std::stable_sort(out.begin(), out.end(),
                     [k](const UhhFileName* a, const UhhFileName* b) { return a->numbers[k] < b->numbers[k]; });
    out.erase(std::unique(out.begin(), out.end(),
                          [k](const UhhFileName* a, const UhhFileName* b) { return a->numbers[k] == b->numbers[k]; }),
              out.end());
    if (!wrap || out.size() < 2) return out;
    std::size_t largest = 0;
    u64 step = 0;
    // Looks for the widest gap between neighbours; the earliest wins a tie. The order is
    // ascending, so the difference cannot go below zero.
    for (std::size_t j = 1; j < out.size(); ++j) {
        const u64 d = out[j]->numbers[k] - out[j - 1]->numbers[k];
        if (d > step) {
            step = d;
            largest = j;
        }
    }
    const u64 modulus = u64{1} << (4 * kDigits[k]);
    // A number of two digits wraps at 256. For 1, 2, 254, 255 the widest gap is 252, while from
    // 255 round to 1 it is only 2, so the sequence is taken to have wrapped and becomes 254, 255,
    // 1, 2.
    if (out.front()->numbers[k] + modulus - out.back()->numbers[k] < step)
        std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(largest), out.end());
    return out;
}

}  // namespace history
