#pragma once
// A self-test of the SHA-256 the credential encryption relies on, for the console: three messages
// of FIPS 180 with their known digests. Nothing runs it in normal operation.

// Prints "SHA256 regression test passed\n", or "SHA256 error\n" with the expected and the computed
// digest of the first message that differs; true when every digest matched.
bool TempRegressionTest_SHA256();
