// The real instrument on a host disk that fills, on a small file system of the test's own in a
// mount namespace of its own (storage_full.py): no crash, writes refused with exception 4 only when
// the disk refuses the memories, uploads answered 452, the storage alarm and the console say so,
// everything resumes once there is room, and every answered write survives a restart.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(StorageFull, AFullHostDiskIsSaidAndRefusedNeverACrashAndEverythingResumes) {
    testsupport::TempDir work;
    apptest::ChildProcess script("/usr/bin/python3", {STORAGE_FULL_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT,
                                                      FTP_CLIENT_SCRIPT, work.path().string()});
    const std::string out = script.readAll();
    const int code = script.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
