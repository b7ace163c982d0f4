/*
 * Looks for entries in the state directory that group or others have any permission on, and words
 * the result as one console line. widelyAccessible walks the tree without following links; its
 * sorted list goes to widerRightsWarning.
 */
#include "state_rights.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNamed = 10;
constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;

bool userOwn(const fs::path& relative) {
    // Only the first path component counts: usb0/a/b matches, logs/board.toml does not.
    const std::string first = relative.begin()->string();
    return first == "board.toml" || first == "usb0";
}

}  // namespace

std::vector<std::string> widelyAccessible(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path root(dir);
    // The walk does not yield the root itself, so it is checked here and listed as ".".
    if ((fs::symlink_status(root, ec).permissions() & kOthers) != fs::perms::none) found.emplace_back(".");
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        if (userOwn(relative)) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        const fs::file_status st = it->symlink_status(ec);
        // A link's own mode says nothing about its target. An entry whose status cannot be read is
        // passed over, and the next increment resets ec.
        if (ec || fs::is_symlink(st)) continue;
        if ((st.permissions() & kOthers) != fs::perms::none) found.push_back(relative.string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string widerRightsWarning(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::string line = "quillmere: others may read or write these state files (chmod go-rwx):";
    for (std::size_t i = 0; i < std::min(paths.size(), kNamed); ++i) line += " " + paths[i];
    // With 12 paths, ten are named and the line ends in "and 2 more".
    if (paths.size() > kNamed) line += " and " + std::to_string(paths.size() - kNamed) + " more";
    return line;
}
