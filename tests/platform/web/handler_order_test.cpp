// The order in which URL handlers are tried, and what a request no handler takes gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/webs.h"

namespace {

std::vector<std::string> g_calls;

// The result is a template parameter, so each instance is a plain function the kit can hold.
// record<0> notes its prefix and declines; record<1> also answers with 200 and reports the request
// as taken.
template <int N>
int record(webs_t wp, const char* prefix, const char*, int, const char*, const char*, const char*) {
    g_calls.push_back(prefix);
    if (N == 1) websDone(wp, 200);
    return N;
}

class HandlerOrder : public ::testing::Test {
protected:
    // Handlers live in the kit, not in the fixture. The next test expects one single call, which
    // holds only if the handlers defined here are gone by then.
    void TearDown() override { websCloseServer(); }
};

TEST_F(HandlerOrder, FirstThenLongerPrefixesThenLast) {
    // The prefixes are defined from short to long, so trying them in order of definition would
    // fail. "/other" does not match the path and must stay out of the list.
    websUrlHandlerDefine("", nullptr, 0, record<0>, WEBS_HANDLER_FIRST);
    websUrlHandlerDefine("/", nullptr, 0, record<0>, 0);
    websUrlHandlerDefine("/api", nullptr, 0, record<0>, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/groups", nullptr, 0, record<0>, 0);
    websUrlHandlerDefine("/api/v1/instruments/1/groups/notes", nullptr, 0, record<0>, 0);
    websUrlHandlerDefine("/other", nullptr, 0, record<0>, 0);
    websUrlHandlerDefine("", nullptr, 0, record<1>, WEBS_HANDLER_LAST);
    websRec wp;
    wp.path = "/api/v1/instruments/1/groups/notes";
    g_calls.clear();
    websUrlHandlerRequest(&wp);
    const std::vector<std::string> expected = {
        "", "/api/v1/instruments/1/groups/notes", "/api/v1/instruments/1/groups", "/api", "/", ""};
    EXPECT_EQ(g_calls, expected);
    EXPECT_TRUE(wp.done);
}

TEST_F(HandlerOrder, UntakenRequestIsNotFoundAndAnsweredHandlerEndsIt) {
    websUrlHandlerDefine("/x", nullptr, 0, record<1>, 0);
    websUrlHandlerDefine("/", nullptr, 0, record<0>, 0);
    websRec missed;
    missed.path = "/y";
    websUrlHandlerRequest(&missed);
    EXPECT_EQ(missed.code, 404);
    EXPECT_EQ(missed.reply.rfind("HTTP/1.1 404 Site or Page Not Found\r\n", 0), 0u) << missed.reply;
    EXPECT_EQ(missed.reply.find("/y"), std::string::npos);  // the URL is never echoed
    // The missed request was offered to "/", which recorded itself; that entry must not count
    // below.
    g_calls.clear();
    websRec taken;
    taken.path = "/x/1";
    websUrlHandlerRequest(&taken);
    EXPECT_EQ(g_calls, std::vector<std::string>{"/x"});
    EXPECT_EQ(taken.code, 200);
}

}  // namespace
