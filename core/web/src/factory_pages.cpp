// The pages a new instrument carries on /startup: the login page, the home page with its live view
// over the JSON API, their style and their scripts. Replies of the server are put into the pages
// as text, never as markup.
#include <fcntl.h>

#include <span>
#include <string>

#include "ios/ios.h"
#include "web_internal.h"

namespace {

// Lists script.js alone, which handles the submit of the login form. home.js must stay off this
// page: as it loads it asks the API for the groups, and an answer without a session makes
// session() load /login.html again, over and over. It also attaches handlers to ids that exist
// only on the home page, such as ackgroup, and would throw there.
constexpr qv_web::PageFrame kLoginFrame{"Instrument login", {"script.js"}, false, false};
// script.js finds the form by the id login and writes refusals into message, so these ids must
// change together with it. The field names matter as much: FormData and a plain form post both
// send username and password by name, not by id. The limit of 20 characters equals
// kWebCredentialMax. Only the user name is required, so the browser lets an empty password
// through. The raw string ends at the first closing parenthesis followed directly by a double
// quote, so an attribute value ending in a call, for example, would cut the markup short.
constexpr const char* kLoginMain = R"(<h1>Instrument login</h1>
<form id="login" method="post" action="/auth/login">
<label>User name <input id="username" name="username" maxlength="20" autocomplete="username" required></label>
<label>Password <input id="password" name="password" type="password" maxlength="20" autocomplete="current-password"></label>
<button id="submit" type="submit">Log in</button>
</form>
<p id="message" role="alert"></p>
)";

// script.js comes before home.js because home.js uses the global function session() in its very
// first request. Without it that request throws while home.js loads, and the handlers and timers
// set up further down are never reached.
constexpr qv_web::PageFrame kHomeFrame{"Instrument", {"script.js", "home.js"}, true, true};
// home.js fills this skeleton by id. Its click handlers are attached while it loads, so removing a
// button such as ackgroup makes that lookup null and stops the script before its timers start.
// Each table keeps a tbody, even an empty one, because row() and clear() look for it. The five
// headings of the live table follow the order of the cells that live() passes to row(). The option
// values go into the request as they stand: USB with Last Hour sends archivestart?dest=0&type=1.
// The group list starts empty, and until it is filled group() falls back to 0.
constexpr const char* kHomeMain = R"(<h1 id="welcome">Instrument</h1>
<p><span id="user"></span> <span id="clock"></span> <span id="flags"></span></p>
<form id="logoutform" method="post" action="/auth/logout"><button id="logout" type="submit">Log out</button></form>
<p id="message" role="alert"></p>
<section>
<h2>Group</h2>
<select id="group"></select>
<table id="live"><thead><tr><th>Point</th><th>Value</th><th>Units</th><th>Status</th><th>Span</th></tr></thead><tbody></tbody></table>
</section>
<section>
<h2>Alarms</h2>
<button id="ackgroup" type="button">Acknowledge group</button>
<table id="alarms"><tbody></tbody></table>
</section>
<section>
<h2>Notes</h2>
<ul id="notes"></ul>
<input id="note" maxlength="100"><button id="sendnote" type="button">Send note</button>
</section>
<section>
<h2>Batches</h2>
<table id="batches"><tbody></tbody></table>
<h3 id="batchtitle"></h3>
<table id="batchfields"><tbody></tbody></table>
<button id="batchstore" type="button">Store fields</button>
</section>
<section>
<h2>Archive</h2>
<p id="archive"></p>
<select id="archdest"><option value="0">USB</option><option value="1">FTP Server</option></select>
<select id="archtype"><option value="1">Last Hour</option><option value="2">Last Day</option><option value="3">Last Week</option>
<option value="4">Last Month</option><option value="5">All</option><option value="6">Bring To Date</option></select>
<button id="archstart" type="button">Start archive</button>
<button id="archstop" type="button">Stop archive</button>
</section>
)";

// The home page's script: everything shown comes from the JSON API and is set as text.
constexpr const char* kHomeScript = R"('use strict';
const api = '/api/v1/instruments/1/';
const byId = (id) => document.getElementById(id);
function fetchJson(url) {
  return fetch(url, { credentials: 'same-origin' }).then((r) => r.json()).then(session);
}
const get = (path) => fetchJson(api + path);
// Polls show the state only; a command's answer also shows its error (or clears the last one).
function status(reply) {
  const s = reply && reply.inst_status;
  if (s) {
    byId('user').textContent = s.username;
    byId('flags').textContent = (s.sys_alm_status ? 'System alarm ' : '') + (s.proc_alm_status ? 'Process alarm' : '');
  }
  return reply;
}
function report(reply) {
  byId('message').textContent = reply && typeof reply.error === 'string' ? reply.error : '';
  return status(reply);
}
function row(table, cells) {
  const tr = document.createElement('tr');
  for (const c of cells) {
    const td = document.createElement('td');
    if (c instanceof Node) td.appendChild(c); else td.textContent = String(c);
    tr.appendChild(td);
  }
  table.querySelector('tbody').appendChild(tr);
}
function clear(table) { table.querySelector('tbody').replaceChildren(); }
function button(text, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', action);
  return b;
}
const group = () => byId('group').value || '0';
function live() {
  get('rtgroups?group=' + group()).then(status).then((r) => {
    const t = byId('live');
    clear(t);
    for (let i = 0; i < (r.pv || []).length; i++) {
      // Shown with the point's own resolution, not every digit of the number sent.
      const v = r.pv[i] === null ? '-' : (r.res ? r.pv[i].toFixed(r.res[i]) : r.pv[i]);
      row(t, [r.desc[i], v, r.units[i], r.status[i], r.spanl[i] + ' - ' + r.spanh[i]]);
      t.querySelector('tbody').lastChild.style.color = r.color[i];
    }
  }).catch(() => {});
}
function alarms() {
  get('groups/alarms?group=' + group()).then(status).then((r) => {
    const t = byId('alarms');
    clear(t);
    for (const a of r.alarms || []) {
      row(t, [a.desc, 'Alarm ' + a.index, a.pv, a.threshold, a.units,
        button('Acknowledge', () => get('groups/alarmack?id=' + a.ack_cisp).then(report).then(alarms))]);
    }
  }).catch(() => {});
}
function notes() {
  get('groups/notes?group=' + group()).then(status).then((r) => {
    const list = byId('notes');
    list.replaceChildren();
    for (const n of r.notes || []) {
      if (!n) continue;
      const li = document.createElement('li');
      li.textContent = n;
      list.appendChild(li);
    }
  }).catch(() => {});
}
function archive() {
  get('archivectrl').then(status).then((r) => {
    byId('archive').textContent = 'Last archive: ' + r.last_time + (r.status ? ' (archiving)' : '');
  }).catch(() => {});
}
let batchShown = null;
function batchFields(instance) {
  batchShown = instance;
  get('batchctrl?group=' + instance).then(status).then((r) => {
    const t = byId('batchfields');
    clear(t);
    byId('batchtitle').textContent = typeof r.desc === 'string' ? r.desc : '';
    (r.fields || []).forEach((f, i) => {
      const input = document.createElement('input');
      input.id = 'field' + (i + 1);
      input.maxLength = 60;
      input.value = f.content;
      row(t, [f.title, input]);
    });
  }).catch(() => {});
}
function batches() {
  get('batches').then(status).then((r) => {
    const t = byId('batches');
    clear(t);
    for (const b of r.batches || []) {
      row(t, [b.desc, b.status ? 'Running' : 'Stopped', b.started, b.duration, b.f1title, b.f1content,
        button(b.status ? 'Stop' : 'Start', () => get((b.status ? 'batchstop' : 'batchstart') + '?group=' + b.instanceid)
          .then(report).then(batches)),
        button('Fields', () => batchFields(b.instanceid))]);
    }
  }).catch(() => {});
}
function selectGroup() { live(); alarms(); notes(); }
get('groups').then(status).then((r) => {
  const select = byId('group');
  for (const g of r.groups || []) {
    const o = document.createElement('option');
    o.value = g.instanceid;
    o.textContent = g.groupno + ' ' + g.desc;
    select.appendChild(o);
  }
  select.addEventListener('change', selectGroup);
  selectGroup();
}).catch(() => {});
// The instrument's own clock, in its own date format and time zone.
function clock() {
  fetchJson('/api/v1/instruments').then(status).then((r) => {
    if (r.info) {
      byId('welcome').textContent = r.info.desc;
      byId('clock').textContent = r.info.date + ' ' + r.info.time;
    }
  }).catch(() => {});
}
clock();
byId('ackgroup').addEventListener('click', () => get('groups/alarmack?group=' + group()).then(report).then(alarms));
byId('sendnote').addEventListener('click', () => {
  get('groups/notes?group=' + group() + '&send=' + encodeURIComponent(byId('note').value)).then(report).then(notes);
});
byId('archstart').addEventListener('click', () => {
  get('archivestart?dest=' + byId('archdest').value + '&type=' + byId('archtype').value).then(report).then(archive);
});
byId('batchstore').addEventListener('click', () => {
  if (batchShown === null) return;
  let query = 'batchstore?group=' + batchShown;
  byId('batchfields').querySelectorAll('input').forEach((input, i) => {
    query += '&field' + (i + 1) + '=' + encodeURIComponent(input.value);
  });
  get(query).then(report).then(batches).then(() => batchFields(batchShown));
});
byId('archstop').addEventListener('click', () => get('archivestop').then(report).then(archive));
archive();
batches();
setInterval(live, 1000);
setInterval(clock, 1000);
setInterval(batches, 5000);
setInterval(alarms, 5000);
)";

// The wide page keeps its 60em although the plain main rule comes later and says 24em, because
// main.wide is the more specific selector. The left margin of .times, 4.4em, is the 4em width of
// .values plus its 0.4em right padding, so a change to one needs the same change to the other. The
// minimum height of #message holds its line open while it is empty, so the content below does not
// jump when a text appears.
constexpr const char* kStyle = R"(body { font-family: sans-serif; background: #f4f4f4; margin: 0; }
main.wide { max-width: 60em; }
table { border-collapse: collapse; }
td, th { padding: 0.2em 0.6em; text-align: left; }
main { max-width: 24em; margin: 4em auto; background: #fff; padding: 2em; border-radius: 4px; }
label { display: block; margin: 0.8em 0; }
input { display: block; width: 100%; box-sizing: border-box; padding: 0.4em; }
button { padding: 0.5em 1.5em; }
#message { color: #a00000; min-height: 1.2em; }
nav a { margin-right: 1em; }
.chart { display: flex; }
.values { display: flex; flex-direction: column; justify-content: space-between; width: 4em; text-align: right; padding-right: 0.4em; }
.times { display: flex; justify-content: space-between; width: 640px; margin-left: 4.4em; }
)";

constexpr const char* kScript = R"('use strict';
// Every API answer passes here. One without a session (logged out, expired, configuration mode)
// leads to the login page, so that a page kept by the browser shows nothing once logged out.
function session(reply) {
  if (reply && reply.configmode) window.location.replace('/login.html');
  return reply;
}
// A page the browser shows again from its memory asks whether its session still holds.
window.addEventListener('pageshow', (event) => {
  if (event.persisted && !document.getElementById('login')) {
    fetch('/api/v1/instruments/1/status', { credentials: 'same-origin' }).then((r) => r.json()).then(session)
      .catch(() => {});
  }
});
// The server answers logins and logouts with {"redirect": page} or {"error": text}; the forms also
// work without this script, as plain form posts.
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
    fetch('/auth/login', { method: 'POST', body: body, credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then((r) => r.json()).then(follow)
      .catch(() => { document.getElementById('message').textContent = 'No answer from the instrument'; });
  });
}
const logout = document.getElementById('logoutform');
if (logout) {
  logout.addEventListener('submit', (event) => {
    event.preventDefault();
    fetch('/auth/logout', { method: 'POST', credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then((r) => r.json()).then(follow)
      .catch(() => window.location.assign('/login.html'));
  });
}
)";

// Pairs each path with its complete text. A script named in a page frame needs its entry here
// under /startup, or the page would refer to a file that install() never writes.
std::span<const qv_web::FactoryPage> pages() {
    // Static because the returned span only points at the array: an automatic one would be gone by
    // the time install() reads it. The HTML is put together once, on the first call, and then
    // kept.
    static const qv_web::FactoryPage kPages[] = {
        {"/startup/login.html", qv_web::html_page(kLoginFrame, kLoginMain)},
        {"/startup/home.html", qv_web::html_page(kHomeFrame, kHomeMain)},
        {"/startup/style.css", kStyle},
        {"/startup/script.js", kScript},
        {"/startup/home.js", kHomeScript},
    };
    // The span takes its length from the array, so a further page needs only its entry above and
    // no count to adjust.
    return kPages;
}

// Writes the pages that do not exist yet and reports nothing to the caller. Calling it again is
// harmless to pages already present, since they are skipped before anything is opened.
void install(std::span<const qv_web::FactoryPage> pages) {
    for (const qv_web::FactoryPage& page : pages) {
        ios::FileStat st{};
        // The check comes before the open because O_TRUNC would empty an existing file. It also
        // means that a text changed here does not reach an instrument that already carries the
        // page, until that file is removed.
        if (ios::iosStat(page.path, &st) == 0) continue;  // a page the user replaced stays
        const int fd = ios::iosOpen(page.path, O_WRONLY | O_CREAT | O_TRUNC);
        // One page that cannot be opened does not hold up the others. There is no descriptor to
        // close at this point, and a later call tries the page again if it is still absent.
        if (fd < 0) continue;
        // The length is that of the text itself, so no terminating 0 ends up in the file.
        ios::iosWrite(fd, page.text.data(), page.text.size());
        // Closed within the round, so at most one descriptor is held however many pages there are.
        ios::iosClose(fd);
    }
}

}  // namespace

// Installs two sets, the pages defined here and those that history_pages() supplies. Both pass
// through install(), so the rule that an existing file stays holds for both, and a failure in the
// first set does not keep the second from being written.
void qv_web::install_factory_pages() {
    install(pages());
    install(history_pages());
}
