// The pages of recorded history a new instrument carries on /startup: a trend view that pages
// back through a group's history on a canvas, the message list with its category filter, and the
// signing form. Replies of the server are put into the pages as text, never as markup.
#include "web_internal.h"

namespace {

// The initialisers follow the field order of PageFrame: title, scripts, wide, menu. The second
// script is the one stored under /startup/history.js by history_pages below, so renaming it there
// means renaming it in all three frames; otherwise the controls of the pages stay dead.
constexpr qv_web::PageFrame kTrendFrame{"Recorded history", {"script.js", "history.js"}, true, true};
// The ids are the contract with the script: the element "trend" starts the trend code, and
// "message" receives its errors. The script reads the size of the canvas from its width and
// height, so both can change here alone. With 640 by 320, a 100 s page and a span of 0 to 200, the
// sample 25 s before the end falls at x = 0.75 * 639 = 479.25, and a value of 50 falls at y = 319
// - 0.25 * 319 = 239.25.
constexpr const char* kTrendMain = R"(<h1>Recorded history</h1>
<label>Group <input id="group" type="number" min="1" max="30" value="1"></label>
<label>Interval (s) <input id="interval" type="number" min="1" max="3600" value="1"></label>
<button id="show" type="button">Show</button>
<button id="older" type="button">Older</button>
<button id="newer" type="button">Newer</button>
<p id="range"></p>
<div class="chart">
<div id="values" class="values"></div>
<canvas id="trend" width="640" height="320"></canvas>
</div>
<div id="times" class="times"></div>
<ul id="legend"></ul>
<p id="message" role="alert"></p>
)";

// The message list gets the wide box and the menu like the trend view, and the same two scripts;
// which part of history.js runs is decided by the ids in the content, not by the frame.
constexpr qv_web::PageFrame kMessagesFrame{"Messages", {"script.js", "history.js"}, true, true};
// The select is empty on purpose: the script fills it from messages/categories and only then
// connects the button and the change of category and lists for the first time. If that request
// fails, the list stays empty and only the message line tells why. "messages" is the id that
// starts this part of the script.
constexpr const char* kMessagesMain = R"(<h1>Messages</h1>
<label>Group <input id="group" type="number" min="1" max="30" value="1"></label>
<label>Category <select id="category"></select></label>
<button id="list" type="button">List</button>
<ul id="messages"></ul>
<p id="message" role="alert"></p>
)";

// The first flag is false here, so the form stands in the narrow box, while the menu stays.
constexpr qv_web::PageFrame kSigningFrame{"Sign a record", {"script.js", "history.js"}, false, true};
// The field names are what the server receives, since the script posts the form's own data; the
// form's action and the script's address must name the same endpoint. The script hides a fieldset
// that the configuration does not ask for, but hidden fields are still sent, with empty values if
// untouched. The browser checks the note's 3 to 100 characters before the submit event, so the
// script has no check of its own.
constexpr const char* kSigningMain = R"(<h1>Sign a record</h1>
<form id="signing" method="post" action="/api/v1/instruments/1/signing">
<fieldset id="signer"><legend>Signed by</legend>
<label>User name <input id="su" name="su" maxlength="20" autocomplete="off"></label>
<label>Password <input id="sp" name="sp" type="password" maxlength="20" autocomplete="off"></label>
</fieldset>
<fieldset id="authoriser"><legend>Authorised by</legend>
<label>User name <input id="au" name="au" maxlength="20" autocomplete="off"></label>
<label>Password <input id="ap" name="ap" type="password" maxlength="20" autocomplete="off"></label>
</fieldset>
<label>Title <input id="title" name="title" maxlength="50"></label>
<label>Note <textarea id="note" name="note" minlength="3" maxlength="100" required></textarea></label>
<button id="sign" type="submit">Sign</button>
</form>
<p id="message" role="alert"></p>
)";

// One script serves all three pages: each part runs only where its element exists, so an id must
// not be reused on another page. The data of a page is read sample by sample, newest first: with 3
// points, point 1 of sample 2 is data[2 * 3 + 1], entry 7. ask hands replies to a function session
// that this text does not define, so it cannot run alone on a page. The raw string ends at the
// first closing parenthesis followed by a double quote, hence the single quotes throughout.
constexpr const char* kScript = R"('use strict';
const api = '/api/v1/instruments/1/';
function el(id) { return document.getElementById(id); }
function say(text) { el('message').textContent = text || ''; }
function ask(path) {
  return fetch(api + path, { credentials: 'same-origin' }).then((r) => r.json()).then(session);
}
// Group numbers on the pages count from 1; the API's from 0.
function group() { return Math.max(0, Number(el('group').value) - 1); }

let trend = { desc: [], color: [], spanl: [], spanh: [] };
const TICKS = 5;
function twoDigits(n) { return String(n).padStart(2, '0'); }
// The instrument's time of day, not the browser's: the instant moved by the instrument's offset
// from UTC in force at that instant, read as UTC.
function clockTime(ms, offset) {
  const d = new Date(ms + offset);
  return twoDigits(d.getUTCHours()) + ':' + twoDigits(d.getUTCMinutes()) + ':' + twoDigits(d.getUTCSeconds());
}
// A value recorded with a status other than Ok comes as null: there is nothing to show.
function shown(value) { return value === null ? 'no value' : String(Math.round(Number(value) * 100) / 100); }
function labels(id, texts) {
  el(id).replaceChildren(...texts.map((text) => {
    const label = document.createElement('span');
    label.textContent = text;
    return label;
  }));
}
// The axes: the page's times from its start to its newest sample along the bottom, the first
// point's span up the side (each point is drawn within its own span, given in the legend).
// The instrument's offset from UTC at an instant of the page: the one from the page's start or
// from the daylight-saving change within it that came last before the instant.
function offsetAt(page, ms) {
  let offset = Number(page.local_offset) || 0;
  (Array.isArray(page.local_offsets) ? page.local_offsets : []).forEach((from) => {
    if (Number(from[0]) <= ms) offset = Number(from[1]);
  });
  return offset;
}
function axes(canvas, c, page, stime, etime) {
  c.strokeStyle = '#cccccc';
  c.beginPath();
  for (let t = 0; t < TICKS; t++) {
    const x = Math.round((t * (canvas.width - 1)) / (TICKS - 1)) + 0.5;
    const y = Math.round((t * (canvas.height - 1)) / (TICKS - 1)) + 0.5;
    c.moveTo(x, 0); c.lineTo(x, canvas.height);
    c.moveTo(0, y); c.lineTo(canvas.width, y);
  }
  c.stroke();
  const times = [];
  for (let t = 0; t < TICKS; t++) {
    const at = stime + ((etime - stime) * t) / (TICKS - 1);
    times.push(clockTime(at, offsetAt(page, at)));
  }
  labels('times', times);
  const low = Number(trend.spanl[0]);
  const high = Number(trend.spanh[0]);
  const values = [];
  for (let t = TICKS - 1; t >= 0; t--) values.push(shown(low + ((high - low) * t) / (TICKS - 1)));
  labels('values', values);
  el('values').style.color = trend.color[0];
}
function draw(page) {
  const canvas = el('trend');
  const c = canvas.getContext('2d');
  c.clearRect(0, 0, canvas.width, canvas.height);
  const n = trend.desc.length;
  if (n === 0 || !Array.isArray(page.data)) return 0;
  const samples = Math.floor(page.data.length / n);
  const stime = Number(page.stime);
  const etime = Number(page.etime);
  // A page spans 100 intervals, its newest sample at its end.
  const interval = (etime - stime) / 100;
  axes(canvas, c, page, stime, etime);
  const legend = el('legend').children;
  for (let p = 0; p < n; p++) {
    const low = Number(trend.spanl[p]);
    const span = (Number(trend.spanh[p]) - low) || 1;
    c.strokeStyle = trend.color[p];
    c.beginPath();
    let drawing = false;
    for (let s = 0; s < samples; s++) {
      const value = page.data[s * n + p];
      // No value (null): a gap in the line.
      if (value === null) { drawing = false; continue; }
      const x = ((etime - s * interval - stime) / (etime - stime)) * (canvas.width - 1);
      // A value beyond its span is drawn at the edge it passed, as a chart recorder's pen stops.
      const within = Math.min(1, Math.max(0, (value - low) / span));
      const y = canvas.height - 1 - within * (canvas.height - 1);
      if (drawing) c.lineTo(x, y); else c.moveTo(x, y);
      drawing = true;
    }
    c.stroke();
    if (legend[p] && samples > 0) {
      legend[p].textContent = trend.desc[p] + ' ' + shown(page.data[p]) + ' (' + shown(trend.spanl[p]) + ' to ' +
        shown(trend.spanh[p]) + ')';
    }
  }
  canvas.dataset.samples = String(samples);
  return samples;
}
function page(direction) {
  ask('hgroupsd?group=' + group() + '&direction=' + direction).then((reply) => {
    if (typeof reply.error === 'string') { say(reply.error); return; }
    say('');
    // The instrument's own date format and local time, as its other pages show them.
    el('range').textContent = reply.local_stime + ' - ' + reply.local_etime;
    el('range').dataset.etime = reply.etime;
    draw(reply);
  }).catch(() => say('No answer from the instrument'));
}
function showTrend() {
  ask('hgroupsh?group=' + group() + '&interval=' + Number(el('interval').value)).then((reply) => {
    trend = reply;
    const legend = el('legend');
    legend.replaceChildren();
    (reply.desc || []).forEach((d, i) => {
      const item = document.createElement('li');
      item.textContent = d;
      item.style.color = reply.color[i];
      legend.appendChild(item);
    });
    if (typeof reply.error === 'string') { say(reply.error); return; }
    page(1);
  }).catch(() => say('No answer from the instrument'));
}
if (el('trend')) {
  el('show').addEventListener('click', showTrend);
  el('older').addEventListener('click', () => page(0));
  el('newer').addEventListener('click', () => page(1));
  showTrend();
}

function listMessages() {
  ask('messages?group=' + group() + '&category=' + el('category').value).then((reply) => {
    const list = el('messages');
    list.replaceChildren();
    if (typeof reply.error === 'string') { say(reply.error); return; }
    say('');
    reply.messages.forEach((m) => {
      const item = document.createElement('li');
      item.textContent = m.message;
      item.dataset.type = String(m.type);
      list.appendChild(item);
    });
  }).catch(() => say('No answer from the instrument'));
}
if (el('messages')) {
  ask('messages/categories').then((reply) => {
    reply.categories.forEach((c) => {
      const option = document.createElement('option');
      option.value = String(c.value);
      option.textContent = c.label;
      el('category').appendChild(option);
    });
    el('category').addEventListener('change', listMessages);
    el('list').addEventListener('click', listMessages);
    listMessages();
  }).catch(() => say('No answer from the instrument'));
}

const signing = el('signing');
if (signing) {
  ask('signing/config').then((reply) => {
    el('signer').hidden = !reply.signing;
    el('authoriser').hidden = !reply.authorisation;
  }).catch(() => say('No answer from the instrument'));
  signing.addEventListener('submit', (event) => {
    event.preventDefault();
    const body = new URLSearchParams(new FormData(signing));
    el('sp').value = '';
    el('ap').value = '';
    fetch(api + 'signing', { method: 'POST', body: body, credentials: 'same-origin' })
      .then((r) => r.json())
      .then((reply) => say(typeof reply.error === 'string' ? reply.error : 'Signed'))
      .catch(() => say('No answer from the instrument'));
  });
}
)";

}  // namespace

// The span refers to storage that lives until the program ends, so a caller may keep it and must
// not free anything. Later calls return the same entries without building the texts again.
std::span<const qv_web::FactoryPage> qv_web::history_pages() {
    // Filled on the first call rather than at program start, because html_page has to join frame
    // and content into an allocated string. The script goes in as it stands, without a frame. Its
    // entry lies in the same folder as the pages that name it.
    static const FactoryPage kPages[] = {
        {"/startup/trend.html", html_page(kTrendFrame, kTrendMain)},
        {"/startup/messages.html", html_page(kMessagesFrame, kMessagesMain)},
        {"/startup/signing.html", html_page(kSigningFrame, kSigningMain)},
        {"/startup/history.js", kScript},
    };
    // The span takes its length from the array, so a new page needs only an entry above and no
    // count to keep in step.
    return kPages;
}
