/*
 * Holds the live page as three string constants, which the server sends unchanged as /, /room.css
 * and /room.js. They depend on each other by name: the script looks up the ids in the HTML and
 * gives each table row its state as a class, and the style colours the row by that class. The
 * state names come from StateOf in RoomRows.cpp, so a new or renamed state has to be carried
 * through here too. Each raw string ends at the first closing parenthesis followed by a double
 * quote, so that pair must not occur inside the text.
 */
#include "RoomPage.h"

// Style and script are separate files because the server's Content-Security-Policy allows only its
// own files, so inline code or a style attribute would be blocked. With defer the script runs once
// the table exists. The radio values, apart from all, are state names that the script compares
// with each row, and the seven headings must keep the order in which the script adds cells.
const char* const RoomPageHtml = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Exam room</title>
<link rel="stylesheet" href="room.css">
<script src="room.js" defer></script>
</head>
<body>
<header>
<h1>Exam room</h1>
<p id="count" class="count">…</p>
<p id="current"></p>
<p id="status" class="status"></p>
</header>
<nav>
<label><input type="radio" name="show" value="all" checked> all</label>
<label><input type="radio" name="show" value="failed"> failed</label>
<label><input type="radio" name="show" value="unseen"> not yet seen</label>
</nav>
<table id="room">
<thead><tr><th>workstation</th><th>address</th><th>state</th><th>installed</th><th>when</th><th>message</th><th>package from</th></tr></thead>
<tbody></tbody>
</table>
<footer>Reports are informational: workstations are not authenticated. This page only shows them.</footer>
</body>
</html>
)";

// There is one badge colour for each state that StateOf can return. pre-wrap keeps the line breaks
// and tabs that ReportCheck allows in a failure message, and overflow-wrap lets a long workstation
// name without spaces break instead of stretching the table.
const char* const RoomPageStyle = R"(body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.4em; margin: 0; }
header p { margin: .2em 0; }
.count { font-size: 1.6em; font-weight: bold; }
.status { color: #a00; }
nav { margin: .8em 0; }
nav label { margin-right: 1.2em; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid #ddd; vertical-align: top; }
th { background: #f3f3f3; }
td.message { white-space: pre-wrap; max-width: 40em; }
td.address, td.state, td.installed, td.when, td.source { white-space: nowrap; }
td.workstation { max-width: 20em; overflow-wrap: anywhere; }
td.state span { display: inline-block; padding: .1em .5em; border-radius: .3em; color: #fff; }
tr.ready td.state span { background: rgb(46, 125, 50); }
tr.failed td.state span { background: rgb(198, 40, 40); }
tr.updating td.state span { background: rgb(21, 101, 192); }
tr.outdated td.state span { background: rgb(239, 108, 0); }
tr.unseen td.state span { background: rgb(117, 117, 117); }
tr.failed td.message { color: rgb(198, 40, 40); }
footer { margin-top: 1.5em; color: #777; font-size: .9em; }
)";

// refresh sets its timer only after a fetch has ended, so requests don't overlap, and a failed one
// leaves the last rows on show under a status line. Changing the filter redraws from that last
// document without a request. Ages subtract receivedMs from generatedMs, both from the service's
// clock, so a wrong clock in the browser doesn't distort them: a difference of 90,000 ms shows as
// "1 min ago". Sources with zero bytes are left out, and 1572864 bytes show as "1.5 MB".
const char* const RoomPageScript = R"('use strict';
// Builds every cell with textContent: nothing from a report is parsed as HTML.
(function () {
  const body = document.querySelector('#room tbody');
  let doc = null;

  function cell(row, cls, text, title) {
    const td = row.insertCell();
    td.className = cls;
    td.textContent = text;
    if (title) td.title = title;
    return td;
  }
  function bytes(n) {
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(0) + ' KB';
    return n + ' B';
  }
  function ago(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  function installed(p) {
    if (!p.md5) return '—';
    return p.name + (p.version ? ' ' + p.version : '') + ' (' + p.md5.slice(0, 8) + ')';
  }
  function source(s) {
    const parts = [];
    if (s.cache) parts.push('cache ' + bytes(s.cache));
    if (s.http) parts.push('HTTP ' + bytes(s.http));
    if (s.peers) parts.push('peers ' + bytes(s.peers));
    return parts.join(', ');
  }
  function timings(t) {
    return Object.keys(t).map(k => k + ' ' + (t[k] / 1000).toFixed(1) + ' s').join(', ');
  }
  function render() {
    if (!doc) return;
    const show = document.querySelector('input[name=show]:checked').value;
    document.getElementById('count').textContent =
      doc.ready + ' of ' + doc.expected + ' ready' + (doc.expectedSet ? '' : ' (expected: workstations seen)');
    const c = doc.current;
    document.getElementById('current').textContent =
      c ? 'current version: ' + installed(c) + ', since ' + new Date(c.since).toLocaleString() : 'no version started yet';
    body.replaceChildren();
    for (const r of doc.rows) {
      if (show !== 'all' && r.state !== show) continue;
      const row = body.insertRow();
      row.className = r.state;
      cell(row, 'workstation', r.workstation, r.account ? 'account ' + r.account : '');
      cell(row, 'address', r.address, r.peer !== r.address ? 'sent from ' + r.peer : '');
      const st = cell(row, 'state', '');
      const badge = document.createElement('span');
      badge.textContent = r.stateText;
      st.appendChild(badge);
      cell(row, 'installed', installed(r.package), r.updater ? 'AutoUpdate ' + r.updater : '');
      cell(row, 'when', ago(doc.generatedMs - r.receivedMs), new Date(r.receivedMs).toLocaleString());
      cell(row, 'message', r.result === 'failed' ? r.message : '', timings(r.timings));
      cell(row, 'source', source(r.source));
    }
  }
  async function refresh() {
    try {
      const res = await fetch('rows.json', { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      doc = await res.json();
      document.getElementById('status').textContent = '';
      render();
    } catch (e) {
      document.getElementById('status').textContent = 'cannot reach the service (' + e.message + '); retrying';
    }
    setTimeout(refresh, 2000);
  }
  for (const input of document.querySelectorAll('input[name=show]')) input.addEventListener('change', render);
  refresh();
})();
)";
