#include "network/network_directory.h"

#include "network/network.h"

DirectorySettings directory_settings_from_network(const DirectorySettings& base) {
    DirectorySettings settings = base;
    settings.server.clear();
    const network_nv_t* nv = netGetNonVolConfigData();
    if (nv == nullptr) return settings;
    // A character beyond 8 bits can be no host name: the whole text is refused.
    for (const char16be unit : nv->ad_server) {
        const u16 c = unit;
        if (c == 0) break;
        if (c > 0xFF) {
            settings.server.clear();
            break;
        }
        settings.server.push_back(static_cast<char>(c));
    }
    settings.security = nv->ad_security;
    settings.dns_enable = (nv->dns_enable & 1) != 0;
    return settings;
}
