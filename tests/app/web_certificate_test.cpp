// The instrument's own certificate names every address the host serves, and is made anew when the
// host gains or loses one: curl trusting it alone reaches the web server by each, in a network
// namespace of its own (web_certificate_names.py).
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(WebCertificateNames, TrustingTheCertificateReachesTheInstrumentByEveryAddressTheHostServes) {
    testsupport::TempDir work;
    apptest::ChildProcess peers("/usr/bin/python3",
                                {WEB_CERTIFICATE_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT, work.path().string()});
    const std::string out = peers.readAll();
    const int code = peers.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
