#pragma once
// Files of the build and source trees a test program reaches by path (the instrument, helper tools,
// peer scripts, fixtures). qm_test(... PATHS NAME=path ...) writes them into one small generated
// source per program and makes each NAME a macro that reads its path here: the program's other
// objects carry no absolute path, so clones of the repository share them in the compiler cache. The
// paths are fixed when the tree is configured; a program started by hand from its build folder
// finds them as ctest does.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace testsupport {

struct BuildPath {
    std::string_view name;
    const char* path;
};

// The program's table, in its generated source.
extern const std::span<const BuildPath> kBuildPaths;

// The path named; a name the program was not configured with stops it.
inline const char* buildPath(std::string_view name) {
    for (const BuildPath& entry : kBuildPaths) {
        if (entry.name == name) return entry.path;
    }
    std::fprintf(stderr, "no path %.*s given to this test program (qm_test PATHS)\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

}  // namespace testsupport
