#pragma once
// A fixture instrument for the JSON API handlers: the block data of the real classes in manual
// time, one logged-in web session whose Modbus connection goes to a fake slave, and the handlers
// called as the server calls them, their replies read back as ordered JSON.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_slave.h"
#include "model/cisp.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "web/webs.h"

namespace webtest {

// Exceptions of the slave and the texts the API answers for them.
struct Refusal {
    int exception;
    const char* error;
};
inline constexpr Refusal kRefusals[] = {
    {1, "Access denied"}, {5, "Parameter not available"}, {6, "Value is out of limits"}};

class WebApiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the handler for the URL (path and query) with the session's cookie (or none) and
    // answers the reply's body as JSON; the HTTP status is kept in status_.
    nlohmann::ordered_json call(WebsHandler handler, const std::string& url, bool withSession = true);
    // The parameter addresses of the writes (function 107) the slave received, in order, leaving
    // out the login time-out resets that every reply makes.
    std::vector<CISP> writes();
    // The registers of the last write to that address.
    std::vector<u16> registersOf(CISP cisp);
    // The member names of an object, in order.
    static std::vector<std::string> keys(const nlohmann::ordered_json& object);

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    FakeSlave slave_;
    int status_ = 0;
    static constexpr const char* kSessionId = "0123456789abcdef";
    static constexpr const char* kClient = "10.0.0.7";
};

}  // namespace webtest
