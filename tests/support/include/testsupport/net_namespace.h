#pragma once
// A check run alone in new user and network namespaces, whose loopback interface is up and carries
// nothing but the check's own frames. Needs no privilege where user namespaces are allowed.
//
//   const int code = testsupport::inFreshNetworkNamespace([] { ...; return ok ? 0 : 1; });
//   if (code == testsupport::kNoNamespace) GTEST_SKIP();
//   EXPECT_EQ(code, 0);
namespace testsupport {

// What a check answers when something it needs is missing here, as does inFreshNetworkNamespace
// when the namespaces cannot be made.
inline constexpr int kNoNamespace = 77;

// Runs check in a forked child (call it before the test starts any thread: the kernel clock, a
// board) inside the namespaces: the check's answer (0..255), or 1 when the child did not end normally.
int inFreshNetworkNamespace(int (*check)());

}  // namespace testsupport
