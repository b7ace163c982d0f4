#pragma once
// Builds tar archives and gzip packages in memory for the upgrade tests, member by member, so a
// test can make exactly the archive it needs (also ones no archiver would make).
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace upgrade_test {

struct Member {
    std::string name;
    std::string content;
    char type = '0';  // '0' file, '5' directory, '1' hard link, '2' symlink, '3'/'4' devices
    std::string prefix = {};
};

inline void octalField(char* field, std::size_t size, unsigned long long value) {
    std::snprintf(field, size, "%0*llo", static_cast<int>(size - 1), value);
}

inline std::string tarHeader(const Member& m, bool breakChecksum = false) {
    char h[512] = {};
    std::memcpy(h, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    octalField(h + 100, 8, m.type == '5' ? 0755 : 0644);
    octalField(h + 108, 8, 0);
    octalField(h + 116, 8, 0);
    octalField(h + 124, 12, m.type == '0' ? m.content.size() : 0);
    octalField(h + 136, 12, 0);
    h[156] = m.type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, m.prefix.data(), std::min<std::size_t>(m.prefix.size(), 155));
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    if (breakChecksum) ++sum;
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, sizeof h);
}

// The archive with its end marker; endMarker false leaves it truncated after the last member.
inline std::string tarArchive(const std::vector<Member>& members, bool endMarker = true) {
    std::string out;
    for (const Member& m : members) {
        out += tarHeader(m);
        if (m.type != '0') continue;
        out += m.content;
        out.append((512 - m.content.size() % 512) % 512, '\0');
    }
    if (endMarker) out.append(1024, '\0');
    return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline void writeGzip(const std::string& path, const std::string& bytes) {
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace upgrade_test
