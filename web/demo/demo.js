// The demo page: one agent, one answer at a time. ?port=N points it at another agent port.
import { Vantorel, VantorelError } from '../vantorel.js';

const APP_NAME = 'Vantorel demo';

const port = Number(new URLSearchParams(location.search).get('port') || 47821);
const agent = new Vantorel({ port });

const $ = (id) => document.getElementById(id);
let running = null; // AbortController of the answer being streamed

function setPill(el, state, text) {
  el.dataset.state = state;
  el.textContent = text;
}

function showError(err) {
  const e = $('error');
  if (!err) {
    e.hidden = true;
    e.textContent = '';
    delete e.dataset.code;
    return;
  }
  const code = err instanceof VantorelError ? err.code : 'error';
  e.dataset.code = code;
  e.textContent = `${code}: ${err.message}`;
  e.hidden = false;
}

function syncButtons(st) {
  const paired = agent.isPaired();
  $('connect').disabled = paired || st !== 'ready';
  $('disconnect').disabled = !paired;
  $('ask').disabled = !paired || running !== null;
  $('stop').disabled = running === null;
}

let connState = 'checking';

async function refresh() {
  setPill($('state'), 'checking', 'Checking…');
  try {
    const s = await agent.status();
    $('state-detail').textContent = `${s.name} ${s.version} on port ${port} · Claude Code ${
      s.claudeInstalled ? (s.loggedIn ? 'signed in' : 'not signed in') : 'not installed'}`;
    if (!s.claudeInstalled) setPill($('state'), 'warn', 'Claude Code missing');
    else if (!s.loggedIn) setPill($('state'), 'warn', 'Not signed in');
    else if (s.paired) setPill($('state'), 'ok', 'Connected');
    else setPill($('state'), 'idle', 'Not connected');
    connState = 'ready';
  } catch (err) {
    connState = err.code;
    const label = { unreachable: 'Agent not running', blocked: 'Blocked by the browser' }[err.code];
    setPill($('state'), 'bad', label ?? 'Agent error');
    $('state-detail').textContent = label ? err.message : `${err.code}: ${err.message}`;
  }
  syncButtons(connState);
}

$('refresh').addEventListener('click', refresh);

$('connect').addEventListener('click', async () => {
  showError(null);
  $('connect').disabled = true;
  setPill($('state'), 'checking', 'Waiting for approval…');
  $('state-detail').textContent = 'Answer the question that Vantorel shows on this computer.';
  try {
    await agent.pair(APP_NAME);
  } catch (err) {
    showError(err);
  }
  await refresh();
});

$('disconnect').addEventListener('click', async () => {
  showError(null);
  try {
    await agent.unpair();
  } catch (err) {
    showError(err);
  }
  await refresh();
});

$('ask-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (running) return;
  showError(null);
  $('answer').textContent = '';
  $('limit').hidden = true;
  $('usage').hidden = true;
  running = new AbortController();
  setPill($('run-state'), 'busy', 'Streaming…');
  syncButtons(connState);
  try {
    const { text, usage } = await agent.ask({
      prompt: $('prompt').value,
      model: $('model').value || undefined,
      signal: running.signal,
      onDelta: (_piece, soFar) => {
        $('answer').textContent = soFar;
      },
      onLimit: (limit) => {
        const parts = [`Rate limit: ${limit.status ?? 'unknown'}`];
        if (typeof limit.utilization === 'number') parts.push(`${Math.round(limit.utilization * 100)}% used`);
        if (typeof limit.resetsAt === 'number') {
          const at = new Date(limit.resetsAt * 1000);
          parts.push(`resets ${at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`);
        }
        $('limit').textContent = parts.join(' · ');
        $('limit').dataset.status = limit.status ?? '';
        $('limit').hidden = false;
      },
    });
    $('answer').textContent = text;
    setPill($('run-state'), 'ok', 'Done');
    if (usage) {
      $('usage').textContent = `Tokens: ${usage.input_tokens ?? '?'} in, ${usage.output_tokens ?? '?'} out`;
      $('usage').hidden = false;
    }
  } catch (err) {
    if (err.code === 'aborted') {
      setPill($('run-state'), 'warn', 'Stopped');
    } else {
      setPill($('run-state'), 'bad', 'Failed');
      showError(err);
      if (err.code === 'unauthorized') await refresh();
    }
  } finally {
    running = null;
    syncButtons(connState);
  }
});

$('stop').addEventListener('click', () => running?.abort());

refresh();
