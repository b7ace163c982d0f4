#pragma once
// Builds tar archives and gzip packages in memory for the upgrade tests, member by member, so a
// test can make exactly the archive it needs (also ones no archiver would make).
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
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

// The MD5 digest as 32 upper-case hexadecimal characters (a package's side-file form).
inline std::string md5Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", d[i]);
        hex += two;
    }
    return hex;
}

// A package archive copying each (destination, content) with its digest; extra is added to the
// script before its end.
inline std::string packageTar(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& extra = "") {
    std::vector<Member> members;
    std::string script = "<upgrade>";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string n = "f" + std::to_string(i);
        members.push_back({n + ".bin", files[i].second});
        members.push_back({n + ".md5", md5Hex(files[i].second) + "\n"});
        script +=
            "<copy><source>" + n + ".bin</source><dest>" + files[i].first + "</dest><md5>" + n + ".md5</md5></copy>";
    }
    members.push_back({"upgrade.xml", script + extra + "</upgrade>"});
    return tarArchive(members);
}

}  // namespace upgrade_test
