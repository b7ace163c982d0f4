/*
 * Makes a uniquely named directory for a test and deletes it with its contents when the object is
 * destroyed.
 */
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "qm-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so path_ is taken afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
