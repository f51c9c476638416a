// The development cloud's console: polls the cloud's view of the device every second, streams the
// program's log lines as server-sent events and sends commands as JSON POSTs.
'use strict';

const $ = (id) => document.getElementById(id);
const MESSAGE_NAMES = {
  'deploy:advise': 'Deploy',
  'request:start-program': 'Start',
  'request:stop-program': 'Stop',
  'request:remove-program': 'Remove',
  'request:program-overview': 'Program overview',
  'wireguard:let-latest-config': 'Cloud-link refresh',
};
const MAX_LOG_LINES = 300;
let view = null;

function clock(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleTimeString() : '–';
}

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function toast(text, kind) {
  const el = $('toast');
  el.textContent = text;
  el.dataset.kind = kind || 'info';
  el.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { el.hidden = true; }, 3000);
}

async function post(path, what) {
  try {
    const response = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    if (!response.ok) throw new Error(`${response.status} ${await response.text()}`);
    toast(`${what} sent`);
    await refresh();
  } catch (error) {
    toast(`${what} failed: ${error.message}`, 'error');
  }
}

function renderDevice(d) {
  const online = d.online ? 'true' : 'false';
  if ($('device').dataset.online !== online) $('device').dataset.online = online;
  setText('device-status', d.online ? `${d.name} is online` : `${d.name} is offline`);
  setText('device-id', d.id);
  setText('device-name', d.name);
  setText('device-version', d.agentVersion ? `${d.agentVersion} (${d.operatingSystem}, ${d.architecture})` : '–');
  setText('device-link', d.link ? 'open' : 'closed');
  setText('device-seen', clock(d.lastSeen));
}

function renderProgram(v) {
  const p = v.program;
  setText('program-name', p.name);
  setText('program-id', p.id);
  const state = p.assigned ? (p.state || 'waiting for a report') : 'not assigned';
  const el = $('program-state');
  setText('program-state', state);
  const key = p.state || 'none';
  if (el.dataset.state !== key) el.dataset.state = key;
  for (const id of ['start', 'stop', 'remove']) $(id).disabled = !p.assigned;

  const build = v.builds[v.builds.length - 1];
  setText('build-id', build ? build.id : '');
  const status = build ? build.status : 'none';
  const badge = $('build-status');
  if (badge.dataset.status !== status) badge.dataset.status = status;
  setText('build-status', status === 'running' ? 'in progress' : status);
  const list = $('build-log');
  const logs = build ? build.logs : [];
  while (list.children.length > logs.length) list.lastChild.remove();
  for (let i = list.children.length; i < logs.length; i++) {
    const li = document.createElement('li');
    li.dataset.type = logs[i].type;
    li.textContent = logs[i].message;
    list.append(li);
  }
}

function renderCloud(v) {
  setText('last-report', v.report ? clock(v.report.at) : '–');
  setText('local-state', v.localState
    ? `${v.localState.routes.length} at ${clock(v.localState.at)}` : '–');
  setText('cloud-link-state', v.cloudLink ? `configuration asked for at ${clock(v.cloudLink.at)}` : '–');
  if (v.launcher) {
    $('launcher').hidden = false;
    const a = $('launcher-link');
    if (a.href !== v.launcher) { a.href = v.launcher; a.textContent = v.launcher; }
  }
  const body = $('commands');
  const rows = v.commands.slice().reverse().map((c) => {
    const tr = document.createElement('tr');
    tr.dataset.type = c.type;
    const delivery = c.acknowledged ? 'acknowledged'
      : c.type === 'request:remove-program' ? 'sent (not acknowledged)'
        : c.queued ? 'queued until the link opens' : 'sent';
    tr.dataset.delivery = c.acknowledged ? 'acknowledged' : 'pending';
    for (const text of [clock(c.at), MESSAGE_NAMES[c.type] || c.type, c.program || '', delivery]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  const signature = JSON.stringify(v.commands.map((c) => [c.id, c.acknowledged]));
  if (body.dataset.signature !== signature) {
    body.dataset.signature = signature;
    body.replaceChildren(...rows);
  }
}

async function refresh() {
  try {
    const response = await fetch('/api/state', { cache: 'no-store' });
    view = await response.json();
    renderDevice(view.device);
    renderProgram(view);
    renderCloud(view);
  } catch (error) {
    setText('device-status', 'The development cloud does not answer');
    $('device').dataset.online = 'unknown';
  }
}

function followLogs() {
  const list = $('log-lines');
  const live = $('log-live');
  const source = new EventSource('/api/events');
  source.onopen = () => { live.dataset.on = 'true'; };
  source.onerror = () => { live.dataset.on = 'false'; };
  source.onmessage = (event) => {
    const line = JSON.parse(event.data);
    const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    const li = document.createElement('li');
    const time = document.createElement('time');
    // createdAt: when the program printed the line, in nanoseconds.
    time.textContent = clock(typeof line.createdAt === 'number' ? line.createdAt / 1e9 : line.at);
    li.append(time, document.createTextNode(line.body));
    li.dataset.program = line.program;
    list.append(li);
    while (list.children.length > MAX_LOG_LINES) list.firstChild.remove();
    if (atBottom) list.scrollTop = list.scrollHeight;
  };
}

document.addEventListener('DOMContentLoaded', () => {
  const program = () => (view ? encodeURIComponent(view.program.id) : '');
  $('deploy').addEventListener('click', () => post('/api/deploy', 'Deployment'));
  $('start').addEventListener('click', () => post(`/api/programs/${program()}/start`, 'Start'));
  $('stop').addEventListener('click', () => post(`/api/programs/${program()}/stop`, 'Stop'));
  $('remove').addEventListener('click', () => post(`/api/programs/${program()}/remove`, 'Removal'));
  $('overview').addEventListener('click', () => post('/api/overview', 'Overview request'));
  $('cloud-link').addEventListener('click', () => post('/api/cloud-link', 'Cloud-link refresh'));
  followLogs();
  refresh();
  setInterval(refresh, 1000);
});
