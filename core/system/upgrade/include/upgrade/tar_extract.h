#pragma once
// Our ustar reader: extracts an archive read from a descriptor (512-byte blocks, 32 of them per
// read) into a folder. Only regular files and directories with relative names that never climb
// out ("..") are extracted; any other member (absolute name, link, device, extension header) or a
// damaged header fails the extraction, as does a write that does not fit.
#include <string>

namespace upgrading {

// 0 when the archive was extracted up to its end marker; -1 on any fault (files extracted before
// the fault stay).
int tarExtract(int fd, const std::string& targetDirectory);

}  // namespace upgrading
