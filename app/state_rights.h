#pragma once
// The state directory holds the instrument's secrets (the user table, the memories): what the
// instrument creates there is its user's alone, and a directory that lets others in is told about.
#include <string>
#include <vector>

// Files and folders below dir that others than the owner may read, write or enter, as paths
// relative to dir, sorted. The user's own board description and the simulated USB stick are left
// out: the instrument does not create them.
std::vector<std::string> widelyAccessible(const std::string& dir);

// The console line naming them (at most ten, then a count), or empty when there are none.
std::string widerRightsWarning(const std::vector<std::string>& paths);
