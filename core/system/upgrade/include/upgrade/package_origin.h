#pragma once
// Where a package comes from: a package may carry a detached Ed25519 signature in "<package>.sig"
// (64 bytes, over the SHA-512 digest of the package). Once /startup/certs holds a verifying public
// key ("*.pub", PEM), only a package whose signature verifies against one of them is accepted;
// without a key every package is accepted and reported as unsigned.
#include "upgrade/upgrade.h"

namespace upgrading {

// The folder whose "*.pub" files are the verifying keys.
constexpr const char* kUpgradeKeyFolder = "/startup/certs";
// A package's signature file is named by the package's path followed by this.
constexpr const char* kSignatureSuffix = ".sig";

// True when a verifying key is installed, so that only a signed package can be installed.
bool packageSignatureRequired();

// True when the package may be installed; reports the outcome through message.
bool packageOriginAccepted(const char* packagePath, UpgradeMessageCallback message);

}  // namespace upgrading
