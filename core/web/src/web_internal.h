#pragma once
// What the web's own files share.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/types.h"
#include "blockgen/qv_web.h"
#include "net/socket_wait.h"
#include "qv_web/qv_web.h"
#include "web/webs.h"

namespace qv_web {

// The web block's "Security" is on: plain HTTP is redirected or refused.
bool https_only();
// The same as the security handler asks it (through its hooks, which tests set).
bool session_https_only();
// The block's records, known once the block has started the task.
void set_block_records(u8* ram, u8* nv);
// The block's restart request and the server's status: the engine and the web task both use them.
inline std::atomic_ref<u8> restart_request(qv_web_ram_t& ram) { return std::atomic_ref<u8>(ram.restart); }
inline std::atomic_ref<u8> server_status(qv_web_ram_t& ram) { return std::atomic_ref<u8>(ram.status); }
const WebServiceHooks& hooks();
void store_hooks(const WebServiceHooks& hooks);
// The Ethernet interface's IPv4 address (first octet most significant); false while it has none.
bool interface_address(u32* address);
// A file through the I/O system, at most 64 KB of it; false when it cannot be read.
bool readFile(const char* path, std::string* out);
// The identity made anew goes to the TLS listener that serves: the handshakes that follow use it,
// the connections open keep theirs. False when none serves or the files do not load.
bool serve_new_identity();
u8 group_recording_status(u8 group);
// A page a new instrument carries, and the history pages among them.
struct FactoryPage {
    const char* path;
    std::string text;
};
std::span<const FactoryPage> history_pages();
// What frames a page's main content: its title, the scripts it loads after the shared style (unused
// places null), whether its main box is the wide one and whether it carries the menu of the pages
// behind the login.
struct PageFrame {
    const char* title;
    std::array<const char*, 2> scripts;
    bool wide;
    bool menu;
};
// The whole HTML document of a page: the frame's head, then content inside <main>.
std::string html_page(const PageFrame& frame, std::string_view content);
// Writes the factory pages that /startup lacks.
void install_factory_pages();
// A field of a form (the body of a POST, '+' read as a blank), else of the URL's query: at most
// max characters (200 at most), %XX decoded; *cut tells when the field reached max and may have
// been longer. The buffers it passed through are wiped (the field may be a password).
std::string form_field(webs_t wp, const char* name, std::size_t max, bool* cut = nullptr);
// The handlers of the history, message and signing endpoints.
void define_history_handlers();
void define_signing_handlers();
// While one lives, the exchanges of the task that made it wait on its one socket wait.
class TaskExchangeWait {
public:
    TaskExchangeWait();
    ~TaskExchangeWait();
    TaskExchangeWait(const TaskExchangeWait&) = delete;
    TaskExchangeWait& operator=(const TaskExchangeWait&) = delete;

private:
    net::SocketWait wait_;
};
// Entry of task WEB.
void goahead_main(std::intptr_t);

}  // namespace qv_web
