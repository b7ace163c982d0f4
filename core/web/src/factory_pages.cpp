// The pages a new instrument carries on /startup: the login page, the home page, their style and
// their script. Replies of the server are put into the pages as text, never as markup.
#include <fcntl.h>

#include <string>

#include "ios/ios.h"
#include "web_internal.h"

namespace {

constexpr const char* kLogin = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Instrument login</title>
<link rel="stylesheet" href="style.css">
<script src="script.js" defer></script>
</head>
<body>
<main>
<h1>Instrument login</h1>
<form id="login" method="post" action="/auth/login">
<label>User name <input id="username" name="username" maxlength="20" autocomplete="username" required></label>
<label>Password <input id="password" name="password" type="password" maxlength="20" autocomplete="current-password"></label>
<button id="submit" type="submit">Log in</button>
</form>
<p id="message" role="alert"></p>
</main>
</body>
</html>
)";

constexpr const char* kHome = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Instrument</title>
<link rel="stylesheet" href="style.css">
<script src="script.js" defer></script>
</head>
<body>
<main>
<h1 id="welcome">Instrument</h1>
<p>You are logged in.</p>
<button id="logout" type="button">Log out</button>
<p id="message" role="alert"></p>
</main>
</body>
</html>
)";

constexpr const char* kStyle = R"(body { font-family: sans-serif; background: #f4f4f4; margin: 0; }
main { max-width: 24em; margin: 4em auto; background: #fff; padding: 2em; border-radius: 4px; }
label { display: block; margin: 0.8em 0; }
input { display: block; width: 100%; box-sizing: border-box; padding: 0.4em; }
button { padding: 0.5em 1.5em; }
#message { color: #a00000; min-height: 1.2em; }
)";

constexpr const char* kScript = R"('use strict';
// The server answers logins and logouts with {"redirect": page} or {"error": text}.
function follow(reply) {
  const message = document.getElementById('message');
  if (reply && typeof reply.redirect === 'string') {
    window.location.assign('/' + reply.redirect.replace(/^\/+/, ''));
  } else if (reply && reply.configmode) {
    message.textContent = String(reply.configmode.error || '');
  } else if (reply && typeof reply.error === 'string') {
    message.textContent = reply.error;
  }
}
const form = document.getElementById('login');
if (form) {
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const body = new URLSearchParams(new FormData(form));
    fetch('/auth/login', { method: 'POST', body: body, credentials: 'same-origin' })
      .then((r) => r.json()).then(follow)
      .catch(() => { document.getElementById('message').textContent = 'No answer from the instrument'; });
  });
}
const logout = document.getElementById('logout');
if (logout) {
  logout.addEventListener('click', () => {
    fetch('/auth/logout', { credentials: 'same-origin' })
      .then((r) => r.json()).then(follow)
      .catch(() => window.location.assign('/login.html'));
  });
}
)";

constexpr qv_web::FactoryPage kPages[] = {
    {"/startup/login.html", kLogin},
    {"/startup/home.html", kHome},
    {"/startup/style.css", kStyle},
    {"/startup/script.js", kScript},
};

void install(std::span<const qv_web::FactoryPage> pages) {
    for (const qv_web::FactoryPage& page : pages) {
        ios::FileStat st{};
        if (ios::iosStat(page.path, &st) == 0) continue;  // a page the user replaced stays
        const int fd = ios::iosOpen(page.path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) continue;
        const std::string text = page.text;
        ios::iosWrite(fd, text.data(), text.size());
        ios::iosClose(fd);
    }
}

}  // namespace

void qv_web::install_factory_pages() {
    install(kPages);
    install(history_pages());
}
