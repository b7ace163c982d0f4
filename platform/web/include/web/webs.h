#pragma once
// The embedded web server kit as the instrument's web code calls it: one server per process with a
// plain and a TLS listener, requests parsed up to their head and body, URL handlers tried in the
// kit's order, replies written through the request. Everything runs in the one task that calls
// socketSelect/socketProcess; no call blocks it on a client.
//
// Limits: a request head over 8 KiB is answered 400 and a body over 8 KiB 413, both closing the
// connection; a head (or body), an idle keep-alive connection and a TLS handshake each get 10 s, a
// write that makes no progress 30 s; at most 64 connections, the oldest one without a whole request
// making room for a new one. Time-outs run on the kernel clock.
#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

// Request flags.
constexpr u32 WEBS_KEEP_ALIVE = 0x1;
constexpr u32 WEBS_COOKIE = 0x2;
constexpr u32 WEBS_IF_MODIFIED = 0x4;
constexpr u32 WEBS_POST_REQUEST = 0x8;
constexpr u32 WEBS_ASP = 0x10;  // a dynamic page (never set: no page scripts are served)
constexpr u32 WEBS_HEAD_REQUEST = 0x20;
constexpr u32 WEBS_CLEN = 0x40;
constexpr u32 WEBS_SECURE = 0x80;
constexpr u32 WEBS_AUTH_BASIC = 0x100;
constexpr u32 WEBS_AUTH_DIGEST = 0x200;
constexpr u32 WEBS_HEADER_DONE = 0x400;

struct WebConnection;

struct websRec {
    // The request line: method, URL (the folded path and the query as received), path (the
    // request's path folded once, see websValidateUrl; empty when it does not fold), query (after
    // '?', as received), protocol ("HTTP/1.0" or "HTTP/1.1").
    std::string method;
    std::string url;
    std::string path;
    std::string query;
    std::string protocol;
    std::string ipaddr;     // the client's address text
    std::string localAddr;  // the address text of the socket the request came in on
    int localPort = 0;
    // The head's header lines as received (after the request line), for the header parser.
    std::string headers;
    std::string body;
    std::map<std::string, std::string> vars;
    std::string userAgent;
    std::string cookie;
    std::optional<std::string> sessionCookie;
    std::string userName;
    std::string password;
    u32 flags = 0;
    std::time_t since = 0;
    long clen = 0;
    int code = 0;
    long numbytes = 0;
    // The kit's own: the reply written so far (sent when the request is done), whether it is done,
    // a hold or a second run asked for, and the connection (none for requests made by tests).
    std::string reply;
    bool done = false;
    bool held = false;
    bool requeued = false;
    u32 resumeTick = 0;
    WebConnection* conn = nullptr;
};
using webs_t = websRec*;

using WebsHandler = int (*)(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                            const char* query);
constexpr int WEBS_HANDLER_FIRST = 0x1;
constexpr int WEBS_HANDLER_LAST = 0x2;

// ---- Server ----------------------------------------------------------------------------------
// Opens the socket layer (idempotent). 0.
int socketOpen();
// Plain listener on all addresses; 0, or -1 when the port cannot be bound.
int websOpenServer(int port, int retries);
// TLS listener with a ready context (the kit takes a reference); 0 or -1.
int websSSLListen(int port, SSL_CTX* context);
// Closes the TLS listener and its connections, then releases the context.
void websSSLClose();
// The TLS listener's context, null while it is closed. A certificate given to it serves the
// handshakes that come after; the connections open keep theirs.
SSL_CTX* websSSLContext();
// The IPv4 addresses (first octet most significant) peers reach the listeners at: they listen on
// every address of the host, so those of its interfaces that are up, ascending.
std::vector<u32> websServedAddresses();
// Closes every listener and connection and forgets the handlers.
void websCloseServer();
void socketClose();
// True when work is already waiting (output to write, a request to run).
bool socketReady();
// Waits at most timeoutTicks kernel ticks for socket events or a connection's deadline; the number
// of ready sockets (0 on a time-out).
int socketSelect(int timeoutTicks);
// Accepts, reads, runs whole requests, writes and times connections out.
void socketProcess();
// Ends a socketSelect in progress (from any thread).
void socketWake();
// The port a listener is bound to (0 when it is not open): port 0 asks the host for a free one.
int websListenPort(bool secure);
// Connections held after the server's last pass, from any task (tests compare it with what they
// opened).
int socketConnectionCount();

// ---- Configuration ---------------------------------------------------------------------------
void websSetDefaultDir(const char* dir);
const char* websGetDefaultDir();
void websSetDefaultPage(const char* page);
const char* websGetDefaultPage();
void websSetIpaddr(const char* address);
void websSetHost(const char* host);
// "http://<host>" of websSetHost (empty before it is set).
std::string websGetHostUrl();
// The routine that reads a request's header lines into its fields (called once the head is in).
using WebsHeaderParser = void (*)(webs_t wp);
void websSetHeaderParser(WebsHeaderParser parser);

// ---- Handlers --------------------------------------------------------------------------------
// The first-flagged handler is tried first, the last-flagged last, the others in descending byte
// order of their prefixes; a handler runs when its prefix begins the request's path and ends the
// request by returning 1. A request no handler takes gets 404; one whose path does not fold gets
// 500 "Invalid URL" before any handler.
int websUrlHandlerDefine(const char* prefix, const char* dir, int arg, WebsHandler handler, int flags);
// The directory served under a URL prefix (recorded for the handlers that ask).
int websPublish(const char* prefix, const char* dir);
// Runs the handlers for a request whose head and body are in (the kit calls it; tests may too).
void websUrlHandlerRequest(webs_t wp);

// ---- Replies ---------------------------------------------------------------------------------
int websWrite(webs_t wp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int websWriteBlock(webs_t wp, const char* data, int length);
// The request is answered: its connection is kept for the next one (keep-alive) or closed once
// the reply is written.
void websDone(webs_t wp, int code);
// A small HTML error page with the code's reason phrase and the message (never the URL).
void websError(webs_t wp, int code, const char* message);
// 302 to url (made absolute on the request's host when it is a path).
void websRedirect(webs_t wp, const char* url);
// The reason phrase of a status code ("" for one the kit does not know).
const char* websErrorMsg(int code);
// The reply is held back until the kernel tick count reaches `tick` (the task goes on serving).
void websHoldReply(webs_t wp, u32 tick);
// The request runs through the handlers again once the tick count reaches `tick`; the handler
// that asks returns 1.
void websRequeue(webs_t wp, u32 tick);
// Folds a request path into the one spelling every decision and the file lookup use: escapes
// decoded once, empty and "." segments dropped, a trailing '/' kept (case is left as sent: a
// comparison that must hold on a case-blind folder ignores case itself). 0, or -1 when it holds a
// NUL, a backslash, an escaped '/', a ".." segment (in any spelling) or a malformed escape.
int websValidateUrl(const char* path, std::string* folded);
// True when the path is its own fold: what the kit hands the handlers. A handler that serves files
// refuses any other, so that no second decoding can name a file its checks did not see.
bool websPathIsFolded(const std::string& path);
// The request's Host header when it is a plain host name or address with an optional port, else
// the address the request came in on (with its port); never anything a client can slip text into.
std::string websRequestHost(webs_t wp);
void websSetVar(webs_t wp, const std::string& name, const std::string& value);
// The variable's value, or `fallback` when it is not set.
std::string websGetVar(webs_t wp, const std::string& name, const std::string& fallback);
// The content type of a file by its name's extension ("text/plain" for one the kit does not know).
const char* websGetMimeType(const std::string& path);
// Counters of the kit's statistics.
struct WebsStats {
    u32 redirects = 0;
    u32 localHits = 0;
    u32 errors = 0;
};
WebsStats& websStats();
