// DNS rebinding in Debian's Chromium: a page from a host name that resolves to 127.0.0.1
// (Chromium's --host-resolver-rules stands in for the attacker's DNS) must get nothing from the
// agent on any route. The agent's own answers are read on the wire, because the browser hides
// a refused cross-origin answer from the page and from playwright alike.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, standIn, startAgent, startStatic } from './harness.js';

const HOST = 'rebind.test';
// A document of the attacker's origin that sends nothing of its own (the demo page would).
const QUIET_PAGE = 'vantorel.js';

// What an attacker's page would send: the simplest form of each request, so that the browser
// sends it without a preflight where it can (a text/plain body keeps a POST "simple").
const ROUTES = [
  { method: 'GET', path: '/v1/status' },
  { method: 'POST', path: '/v1/pair', body: '{"appName":"Rebound"}' },
  { method: 'DELETE', path: '/v1/pair', headers: { Authorization: `Bearer ${'a'.repeat(64)}` } },
  {
    method: 'POST',
    path: '/v1/ask',
    body: '{"prompt":"hello"}',
    headers: { Authorization: `Bearer ${'a'.repeat(64)}` },
  },
];

// Runs in the page: each route fetched from `base`, with the status and body the page could
// read, or the error it got instead.
function fetchAll([base, routes]) {
  return Promise.all(
    routes.map(async ({ method, path, body, headers }) => {
      try {
        const res = await fetch(base + path, { method, body, headers, cache: 'no-store' });
        const text = await res.text();
        return { status: res.status, body: JSON.parse(text), cors: res.headers.get('access-control-allow-origin') };
      } catch (e) {
        return { error: e.name };
      }
    }),
  );
}

const BAD_HOST = { error: { code: 'bad_host', message: 'Requests must be sent to 127.0.0.1.' } };

// A loopback relay to the agent that keeps, for each connection, the request line the browser
// sent and the answer the agent gave (every answer closes its connection).
async function startRelay(agentPort) {
  const exchanges = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(agentPort, '127.0.0.1');
    const seen = { request: '', answer: '' };
    exchanges.push(seen);
    client.on('data', (d) => (seen.request += d.toString('latin1')));
    upstream.on('data', (d) => (seen.answer += d.toString('latin1')));
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    port: server.address().port,
    exchanges,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function parseAnswer(raw) {
  const [head, body] = raw.split('\r\n\r\n');
  const [statusLine, ...lines] = head.split('\r\n');
  return {
    status: Number(statusLine.split(' ')[1]),
    headers: new Map(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()])),
    body: body ? JSON.parse(body) : null,
  };
}

describe(`a page from ${HOST}, a name that resolves to 127.0.0.1`, () => {
  let browser;
  const cleanup = [];

  before(async () => {
    browser = await launchBrowser([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  });
  after(async () => {
    for (const stop of cleanup.reverse()) await stop();
    await browser?.close();
  });

  async function newPage() {
    const context = await browser.newContext();
    context.setDefaultTimeout(15_000);
    cleanup.push(() => context.close());
    return context.newPage();
  }

  // Bounded: an agent that let a request through could leave a pairing question open.
  const BOUND = { timeout: 30_000 };

  test('after the name rebinds to the agent, same-origin requests read only "bad_host"', BOUND, async () => {
    // The page is served on a port; then that port belongs to the agent, as it does when the
    // attacker's DNS answer changes to 127.0.0.1 under a page already loaded.
    const site = await startStatic();
    const page = await newPage();
    await page.goto(`http://${HOST}:${site.port}/${QUIET_PAGE}`);
    await site.close();
    const agent = await startAgent({ port: site.port });
    cleanup.push(() => agent.stop());

    const got = await page.evaluate(fetchAll, [`http://${HOST}:${site.port}`, ROUTES]);
    assert.deepEqual(
      got,
      ROUTES.map(() => ({ status: 403, body: BAD_HOST, cors: null })),
    );
    assert.equal(agent.questions(), 0, 'no pairing question reached the user');
    assert.deepEqual(standIn.runs(agent.record), [], 'Claude Code never started');
  });

  test('cross-origin, the page gets no answer and the agent answered each request "bad_host"', BOUND, async () => {
    const agent = await startAgent();
    cleanup.push(() => agent.stop());
    const relay = await startRelay(agent.port);
    cleanup.push(() => relay.close());
    const site = await startStatic();
    cleanup.push(() => site.close());
    const page = await newPage();
    await page.goto(`http://${HOST}:${site.port}/${QUIET_PAGE}`);

    const got = await page.evaluate(fetchAll, [`http://${HOST}:${relay.port}`, ROUTES]);
    assert.deepEqual(got, ROUTES.map(() => ({ error: 'TypeError' })));

    // The simple requests go out as they are; the others stop at their preflight.
    const sent = relay.exchanges.map((e) => e.request.split('\r\n')[0]).sort();
    assert.deepEqual(sent, [
      'GET /v1/status HTTP/1.1',
      'OPTIONS /v1/ask HTTP/1.1',
      'OPTIONS /v1/pair HTTP/1.1',
      'POST /v1/pair HTTP/1.1',
    ]);
    for (const { request, answer } of relay.exchanges) {
      assert.match(request, new RegExp(`\r\nHost: ${HOST}:${relay.port}\r\n`));
      const { status, headers, body } = parseAnswer(answer);
      assert.equal(status, 403, request);
      assert.deepEqual(body, BAD_HOST, request);
      assert.equal(headers.has('access-control-allow-origin'), false, request);
    }
    assert.equal(agent.questions(), 0, 'no pairing question reached the user');
    assert.deepEqual(standIn.runs(agent.record), [], 'Claude Code never started');
  });
});
