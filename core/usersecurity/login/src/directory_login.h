#pragma once
// The directory side of checkLogin, run without the security mutex.
#include <string>

#include "base/types.h"

namespace login_detail {

struct DirectoryAnswer {
    u8 result = 0;  // LoginResult: 0 or 1
    i16 expiry_hours = 0;
    bool plain_bind = false;  // the password went out without TLS
};

// user_name and domain as stored (Latin-1); password non-empty.
DirectoryAnswer directory_check(const std::string& user_name, const std::string& domain, const std::string& password);

}  // namespace login_detail
