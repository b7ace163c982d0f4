// The frame every page of ours shares: the document head with its title, the one style sheet and
// the page's scripts, the menu of the pages behind the login, and the closing tags after the page's
// main content.
#include <string>

#include "web_internal.h"

std::string qv_web::html_page(const PageFrame& frame, std::string_view content) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    page += frame.title;
    page += "</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n";
    for (const char* script : frame.scripts) {
        if (script == nullptr) continue;
        page += "<script src=\"";
        page += script;
        page += "\" defer></script>\n";
    }
    page += frame.wide ? "</head>\n<body>\n<main class=\"wide\">\n" : "</head>\n<body>\n<main>\n";
    if (frame.menu) {
        page +=
            "<nav id=\"menu\"><a href=\"home.html\">Home</a> <a href=\"trend.html\">Trend</a> "
            "<a href=\"messages.html\">Messages</a> <a href=\"signing.html\">Signing</a></nav>\n";
    }
    page += content;
    page += "</main>\n</body>\n</html>\n";
    return page;
}
