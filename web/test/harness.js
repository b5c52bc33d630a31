// What the browser tests stand on: a static server for the page's own loopback origin, the
// agent started headless on a pseudo-terminal with a temporary data directory and a temporary
// HOME holding the stand-in for Claude Code, and Debian's Chromium.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, '..');
export const REPO = path.resolve(WEB_DIR, '..');

// CTest passes the agent it built; by hand, the default build directory's.
export const AGENT_BIN = process.env.VANTOREL_BIN ?? path.join(REPO, 'build', 'vantorel');
export const STAND_IN = path.join(REPO, 'tests', 'claude', 'fake-claude');
// The real Claude Code, installed for the tests by scripts/claude-code-deps.sh.
export const REAL_CLAUDE = path.join(REPO, 'tests', 'support', 'claude-code', 'node_modules', '.bin', 'claude');
export const CHROMIUM = process.env.VANTOREL_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vantorel-web-${prefix}-`));
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Serves web/ on 127.0.0.1 at a free port: the page's origin, a different one from the agent's.
export async function startStatic(root = WEB_DIR) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = path.normalize(path.join(root, decodeURIComponent(url.pathname)));
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(data);
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A HOME in which the agent's locator finds the stand-in (or the program given) at
// .local/bin/claude, and the directory where the stand-in records each run.
export function makeClaudeHome(claude = STAND_IN) {
  const home = tempDir('home');
  const bin = path.join(home, '.local', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(claude, path.join(bin, 'claude'));
  const record = tempDir('record');
  return { home, record };
}

// The agent in headless console mode on its own pseudo-terminal. It asks "Allow? [y/N] " there
// for every pairing; answer() types the reply to the next question not yet answered. claude:
// the program its locator finds, the stand-in unless given; env: variables to add (a value of
// undefined leaves the variable out).
export async function startAgent({ port, env = {}, claude } = {}) {
  if (!fs.existsSync(AGENT_BIN)) throw new Error(`no agent at ${AGENT_BIN}; build it first`);
  port ??= await freePort();
  const { home, record } = makeClaudeHome(claude);
  const dataDir = tempDir('data');
  const childEnv = {
    ...process.env,
    HOME: home,
    VANTOREL_HOME: dataDir,
    VANTOREL_PORT: String(port),
    FAKE_CLAUDE_DIR: record,
    // The tests answer at once; a person gets a second to read each question first.
    VANTOREL_ANSWER_DELAY_MS: '0',
    ...env,
  };
  for (const [name, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[name];
  const child = spawn('python3', [path.join(here, 'pty_run.py'), AGENT_BIN, '--headless'], {
    env: childEnv,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let output = '';
  let answered = 0;
  const waiters = new Set();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (s) => {
    output += s;
    if (process.env.VANTOREL_WEB_DEBUG) process.stderr.write(s);
    for (const w of waiters) w();
  });
  const exited = once(child, 'exit');

  const agent = {
    port,
    home,
    record,
    dataDir,
    get output() {
      return output;
    },
    // Resolves with the match once the output (from offset `from`) matches re.
    waitFor(re, { from = 0, timeout = 10_000 } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const m = re.exec(output.slice(from));
          if (m) {
            done();
            resolve(m);
          }
        };
        const timer = setTimeout(() => {
          done();
          reject(new Error(`agent output never matched ${re}; it was:\n${output}`));
        }, timeout);
        const done = () => {
          clearTimeout(timer);
          waiters.delete(check);
        };
        waiters.add(check);
        exited.then(() => {
          if (waiters.has(check)) {
            done();
            reject(new Error(`agent exited before printing ${re}; it printed:\n${output}`));
          }
        });
        check();
      });
    },
    questions() {
      return output.split('Allow? [y/N] ').length - 1;
    },
    // Waits for the next question and answers it.
    async answer(allow) {
      const n = answered + 1;
      await agent.waitFor(new RegExp(`(?:[\\s\\S]*?Allow\\? \\[y/N\\] ){${n}}`));
      answered = n;
      child.stdin.write(allow ? 'y\n' : 'n\n');
    },
    // `vantorel stop` from another terminal, as the user types it; resolves with what it printed.
    stopAnswers() {
      return new Promise((resolve, reject) => {
        execFile(AGENT_BIN, ['stop'], { env: childEnv }, (err, stdout, stderr) =>
          err ? reject(new Error(`vantorel stop failed: ${stderr}`)) : resolve(stdout),
        );
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      for (const dir of [home, record, dataDir]) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  await agent.waitFor(/Server status: running/);
  return agent;
}

// Pairs origin from node, as an app given a key by `vantorel pair` would have one, answering
// the agent's question on its terminal; resolves with the token.
export async function pairFromNode(agent, origin, appName) {
  const reply = fetch(`http://127.0.0.1:${agent.port}/v1/pair`, {
    method: 'POST',
    headers: { Origin: origin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ appName }),
  });
  await agent.answer(true);
  const res = await reply;
  if (res.status !== 200) throw new Error(`pairing ${origin} answered ${res.status}`);
  return (await res.json()).token;
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_FLAGS, ...extraArgs] });
}

// The stand-in for Claude Code (tests/claude/fake-claude): every run follows the scenario in
// FAKE_CLAUDE_DIR/run.scn, and the stand-in notes each start in calls.jsonl and each SIGTERM in
// signals.log there.
const STREAM_PIECES = [
  'Vantorel lets web pages',
  ' on this computer use',
  ' Claude Code,',
  ' after you allow each site',
  ' once. Answers stream back',
  ' as they are written.',
];
const LIMIT = {
  type: 'rate_limit_event',
  rate_limit_info: {
    status: 'allowed',
    resetsAt: 1893470400,
    rateLimitType: 'five_hour',
    unifiedWindows: { five_hour: { utilization: 0.42 } },
  },
};

export const standIn = {
  streamAnswer: STREAM_PIECES.join(''),
  scenarios: {
    // A rate-limit report, then the answer in pieces a quarter of a second apart.
    stream: [
      `out ${JSON.stringify(LIMIT)}`,
      ...STREAM_PIECES.flatMap((p) => [`delta ${p}`, 'sleep 0.25']),
      `result ${STREAM_PIECES.join('')}`,
    ],
    // Claude Code gives up with an error of its own.
    fail: ['delta Let me', `out ${JSON.stringify({ type: 'result', is_error: true, result: 'Prompt is too long' })}`],
    // Two pieces and the answer at once, with Claude Code's usage.
    answer: [
      'delta Hello',
      'delta , world',
      `out ${JSON.stringify({ type: 'result', is_error: false, result: 'Hello, world', usage: { input_tokens: 12, cache_read_input_tokens: 30, output_tokens: 4 } })}`,
    ],
    // The texts of the message it read, as one piece and as the answer.
    echo: ['echo'],
    // A first piece, then nothing for longer than any test waits.
    slow: ['delta Thinking', 'sleep 60', 'result too late'],
  },
  use(record, name) {
    fs.writeFileSync(path.join(record, 'run.scn'), standIn.scenarios[name].join('\n') + '\n');
  },
  runs(record) {
    const file = path.join(record, 'calls.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l !== '')
      .map((l) => JSON.parse(l))
      .filter((c) => c.mode === 'run');
  },
  lastRun(record) {
    return standIn.runs(record).at(-1);
  },
  sigtermed(record) {
    const file = path.join(record, 'signals.log');
    if (!fs.existsSync(file)) return new Set();
    return new Set([...fs.readFileSync(file, 'utf8').matchAll(/^SIGTERM (\d+)$/gm)].map((m) => Number(m[1])));
  },
  // Waits until one of the runs after the first `skip` has noted SIGTERM.
  async waitForSigterm(record, skip, timeout = 10_000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const got = standIn.sigtermed(record);
      if (standIn.runs(record).slice(skip).some((r) => got.has(r.pid))) return;
      if (Date.now() > deadline) throw new Error(`no run after the first ${skip} noted SIGTERM`);
      await new Promise((r) => setTimeout(r, 100));
    }
  },
};
