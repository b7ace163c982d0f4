#pragma once
// Directory listings as the FTP server sends them: the long form (one "ls -l" style line per
// entry) or names alone, of the root, of the history volume (its 32-file directories flattened)
// and of any other directory, with an optional last-component pattern.
#include <cstdint>
#include <functional>
#include <string>

#include "ios/ios.h"

namespace ftp {

// One line of the long form, CR LF included. nowSeconds gives the current year: entries of this
// year show the time of day, older ones the year. Times are UTC.
std::string longFormLine(const std::string& name, const ios::FileStat& st, std::uint32_t nowSeconds);

// Receives each piece of the listing; false stops it (the data connection failed).
using ListingSink = std::function<bool(const std::string& text)>;

// Lists clientPath, whose real path is realPath, into the sink. False when the directory cannot
// be opened or read (the reason is written into the listing) or the sink failed.
bool listPath(const std::string& clientPath, const std::string& realPath, bool longForm, std::uint32_t nowSeconds,
              const ListingSink& sink);

}  // namespace ftp
