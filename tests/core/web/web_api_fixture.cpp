/*
 * Surrounds an API handler with the state it reads and exposes both results of a call, the reply
 * and the Modbus writes. SetUp builds the board and fills the first session slot with the same
 * client address and id that call() later puts in its request. call() runs the handler and then
 * settles the owed writes, while writes() and registersOf() decode the frames that slave_ has
 * recorded since the test began.
 */
#include "web_api_fixture.h"

#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "kernel/kernel.h"
#include "param/rules.h"
#include "qv_web/web_cisp.h"
#include "qv_web/web_points.h"
#include "qv_web/web_session.h"
#include "testsupport/loopback_listener.h"

namespace webtest {

namespace {

constexpr CISP kResetLoginTimeout = 0xE8000316;

}  // namespace

void WebApiFixture::SetUp() {
    board_ = std::make_unique<testboard::TestBoard>(dir_.str());
    ASSERT_TRUE(board_->ok()) << board_->error();
    if (g_ParameterDBSem == nullptr) ASSERT_TRUE(create_ParameterDBSem());
    qv_web::reset_sessions();
    WebSession& s = qv_web::session_table()[0];
    std::snprintf(s.user, sizeof s.user, "%s", "alice");
    std::snprintf(s.client, sizeof s.client, "%s", kClient);
    std::snprintf(s.id, sizeof s.id, "%s", kSessionId);
    s.active = 1;
    s.loginPending = 0;
    // Due at once, so the first reply of a test already restarts the login time-out.
    s.loginTimeoutDue = tickGet();
    s.socket = testsupport::connectToLoopback(static_cast<u16>(slave_.port()));
    ASSERT_GE(s.socket, 0);
    Web_init_data_handlers();
}

void WebApiFixture::TearDown() {
    qv_web::reset_sessions();
    board_.reset();
}

nlohmann::ordered_json WebApiFixture::call(WebsHandler handler, const std::string& url, bool withSession) {
    websRec request;
    request.url = url;
    request.path = url.substr(0, url.find('?'));
    request.query = url.find('?') == std::string::npos ? "" : url.substr(url.find('?') + 1);
    request.ipaddr = kClient;
    request.method = "GET";
    request.flags |= WEBS_SECURE;
    if (withSession) request.sessionCookie = kSessionId;
    EXPECT_EQ(handler(&request, "", nullptr, 0, request.url.c_str(), request.path.c_str(), request.query.c_str()), 1);
    qv_web::settle_owed_writes();  // as the web task does once the round's replies are out
    // The three digits after "HTTP/1.1 " start at offset 9.
    status_ = std::atoi(request.reply.substr(9, 3).c_str());
    const std::size_t body = request.reply.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos);
    return nlohmann::ordered_json::parse(request.reply.substr(body + 4), nullptr, false);
}

std::vector<CISP> WebApiFixture::writes() {
    std::vector<CISP> out;
    for (const std::string& rq : slave_.requests()) {
        // The function code follows the seven-byte Modbus TCP header, and the address takes bytes
        // 8 to 11, hence at least 12 bytes.
        if (rq.size() < 12 || static_cast<u8>(rq[7]) != 107) continue;
        const CISP cisp = load_be<u32>(reinterpret_cast<const u8*>(rq.data()) + 8);
        if (cisp != kResetLoginTimeout) out.push_back(cisp);
    }
    return out;
}

std::vector<u16> WebApiFixture::registersOf(CISP cisp) {
    std::vector<u16> out;
    for (const std::string& rq : slave_.requests()) {
        if (rq.size() < 15 || static_cast<u8>(rq[7]) != 107) continue;
        const auto* bytes = reinterpret_cast<const u8*>(rq.data());
        if (load_be<u32>(bytes + 8) != cisp) continue;
        // A later write to the same address replaces the earlier one, so the last one is returned.
        out.clear();
        // Registers start at 15: header 7, function 1, address 4, register count 2, byte count 1.
        for (std::size_t i = 15; i + 1 < rq.size(); i += 2) out.push_back(load_be<u16>(bytes + i));
    }
    return out;
}

std::vector<std::string> WebApiFixture::keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace webtest
