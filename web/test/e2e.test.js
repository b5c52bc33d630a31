// The demo page and web/vantorel.js in Debian's Chromium, against the real agent running
// headless with the stand-in for Claude Code. The page is served from its own loopback origin,
// so every request is cross-origin and goes through the browser's CORS preflight; pairing
// questions are answered on the agent's pseudo-terminal.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { AGENT_BIN, freePort, launchBrowser, standIn, startAgent, startStatic } from './harness.js';

// Screenshots of the demo page go here when it is set (docs/images/web-*.png come from it).
const SHOTS = process.env.VANTOREL_WEB_SHOTS;

const TOKEN = /^[0-9a-f]{64}$/;
// The version the build gave the agent, as its command line reports it.
const VERSION = execFileSync(AGENT_BIN, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];

let agent;
let site;
let browser;

before(async () => {
  [agent, site, browser] = await Promise.all([startAgent(), startStatic(), launchBrowser()]);
});

after(async () => {
  await Promise.all([browser?.close(), site?.close(), agent?.stop()]);
});

// A fresh browser profile (own localStorage and permissions); no wait lasts longer than 15 s.
async function newContext(b = browser, options = {}) {
  const context = await b.newContext(options);
  context.setDefaultTimeout(15_000);
  return context;
}

// The demo page of `origin`, talking to the agent on `port`, once its first status check is over.
async function openDemo(context, origin, port = agent.port) {
  const page = await context.newPage();
  await page.goto(`${origin}/demo/index.html?port=${port}`);
  await page.waitForFunction(() => document.getElementById('state').dataset.state !== 'checking');
  return page;
}

const pill = (page, id) => page.locator(`#${id}`).textContent();
const errorCode = (page) => page.locator('#error').getAttribute('data-code');
const storedToken = (page) => page.evaluate(() => localStorage.getItem('vantorel.token'));

async function waitForPill(page, id, text) {
  await page.waitForFunction(
    ([id, text]) => document.getElementById(id).textContent === text,
    [id, text],
    { timeout: 15_000 },
  );
}

async function waitForError(page, code) {
  await page.waitForFunction((code) => document.getElementById('error').dataset.code === code, code, {
    timeout: 15_000,
  });
  return page.locator('#error').textContent();
}

// Records every state of the answer box and the run pill, so a test can tell what the user saw
// while the answer was on its way.
async function recordAnswer(page) {
  await page.evaluate(() => {
    window.seen = [];
    const answer = document.getElementById('answer');
    const run = document.getElementById('run-state');
    const note = () => window.seen.push({ text: answer.textContent, state: run.dataset.state });
    const watch = { subtree: true, childList: true, characterData: true, attributes: true };
    new MutationObserver(note).observe(answer, watch);
    new MutationObserver(note).observe(run, watch);
  });
}

async function ask(page, prompt, model = '') {
  await page.fill('#prompt', prompt);
  await page.selectOption('#model', model);
  await page.click('#ask');
}

async function shoot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `web-${name}.png`), fullPage: true });
}

describe('demo page against the agent', () => {
  let paired; // context of the page that pairs, shared by the cases after pairing
  let pageA;
  const otherOrigin = () => `http://localhost:${site.port}`;

  test('pairing: allowed, then refused, then refused for the rest of the run', async () => {
    paired = await newContext(browser, { viewport: { width: 800, height: 680 } });
    pageA = await openDemo(paired, site.origin);
    assert.equal(await pill(pageA, 'state'), 'Not connected');

    await pageA.click('#connect');
    await agent.answer(true);
    await waitForPill(pageA, 'state', 'Connected');
    assert.match(await storedToken(pageA), TOKEN);
    await agent.waitFor(new RegExp(`Paired Vantorel demo \\(${site.origin.replace(/\./g, '\\.')}\\)`));

    const refused = await (await newContext()).newPage();
    await refused.goto(`${otherOrigin()}/demo/index.html?port=${agent.port}`);
    await waitForPill(refused, 'state', 'Not connected');
    await refused.click('#connect');
    await agent.answer(false);
    assert.equal(await waitForError(refused, 'denied'), 'denied: The user denied the request.');
    assert.equal(await storedToken(refused), null);

    // Asked again, the agent refuses at once without putting the question to the user.
    const asked = agent.questions();
    await refused.evaluate(() => document.getElementById('error').removeAttribute('data-code'));
    await refused.click('#connect');
    assert.equal(
      await waitForError(refused, 'denied'),
      'denied: This app was denied during this Vantorel run.',
    );
    assert.equal(agent.questions(), asked);
    await refused.context().close();
  });

  test('status tells each origin whether it is paired', async () => {
    const status = (page) =>
      page.evaluate(async (port) => {
        const { Vantorel } = await import('/vantorel.js');
        return new Vantorel({ port }).status();
      }, agent.port);
    assert.deepEqual(await status(pageA), {
      ok: true,
      name: 'vantorel',
      version: VERSION,
      claudeInstalled: true,
      loggedIn: true,
      paired: true,
    });
    const stranger = await (await newContext()).newPage();
    await stranger.goto(`${otherOrigin()}/demo/index.html?port=${agent.port}`);
    assert.equal((await status(stranger)).paired, false);
    await stranger.context().close();
  });

  test('an answer streams in several pieces before "done"', async () => {
    await recordAnswer(pageA);
    standIn.use(agent.record, 'stream');
    await ask(pageA, 'What does Vantorel do, in two sentences?', 'sonnet');
    // Mid-stream: a few pieces are shown and the run is still going.
    await pageA.waitForFunction(
      (start) => document.getElementById('answer').textContent.startsWith(start) &&
        document.getElementById('run-state').dataset.state === 'busy',
      standIn.streamAnswer.slice(0, 40),
    );
    await shoot(pageA, 'streaming');
    await waitForPill(pageA, 'run-state', 'Done');
    await shoot(pageA, 'done');

    const final = await pageA.locator('#answer').textContent();
    assert.equal(final, standIn.streamAnswer);
    const seen = await pageA.evaluate(() => window.seen);
    const partial = new Set(
      seen.filter((s) => s.state === 'busy' && s.text !== '' && s.text !== final).map((s) => s.text),
    );
    assert.ok(partial.size >= 2, `expected several partial texts, saw ${JSON.stringify(seen)}`);
    for (const text of partial) assert.ok(final.startsWith(text), `${text} is not a prefix`);
    assert.equal(await pageA.locator('#error').isHidden(), true);
    // The rate-limit report reached the page.
    assert.match(await pageA.locator('#limit').textContent(), /^Rate limit: allowed · 42% used · resets /);
    // The prompt and the model choice reached Claude Code.
    const run = standIn.lastRun(agent.record);
    assert.equal(standIn.prompt(run), 'What does Vantorel do, in two sentences?');
    assert.equal(run.argv[run.argv.indexOf('--model') + 1], 'sonnet');
  });

  test('a conversation with an image reaches Claude Code as one message', async () => {
    standIn.use(agent.record, 'echo');
    const text = await pageA.evaluate(async (port) => {
      const { Vantorel, imageFrom } = await import('/vantorel.js');
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 8;
      canvas.getContext('2d').fillRect(0, 0, 4, 4);
      const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const { text } = await new Vantorel({ port }).ask({
        prompt: 'And this one?',
        messages: [
          { role: 'user', content: 'Name a colour.' },
          { role: 'assistant', content: 'Blue.' },
        ],
        images: [await imageFrom(png)],
      });
      return text;
    }, agent.port);
    const [message] = standIn.lastRun(agent.record).input;
    const [transcript, last, image] = message.message.content;
    assert.match(transcript.text, /<conversation>\nUser: Name a colour\.\nAssistant: Blue\.\n<\/conversation>$/);
    assert.deepEqual(last, { type: 'text', text: 'And this one?' });
    assert.equal(image.source.media_type, 'image/png');
    assert.equal(Buffer.from(image.source.data, 'base64').subarray(1, 4).toString(), 'PNG');
    assert.equal(text, `${transcript.text}\nAnd this one?`);
  });

  test("a failed run shows Claude Code's error", async () => {
    standIn.use(agent.record, 'fail');
    await ask(pageA, 'A very long prompt');
    assert.equal(await waitForError(pageA, 'claude_error'), 'claude_error: Prompt is too long');
    assert.equal(await pill(pageA, 'run-state'), 'Failed');
  });

  test('Stop closes the stream, the agent kills the run, the page shows it stopped', async () => {
    const runsBefore = standIn.runs(agent.record).length;
    standIn.use(agent.record, 'slow');
    await ask(pageA, 'Take your time.');
    await pageA.waitForFunction(() => document.getElementById('answer').textContent.length > 0);
    await pageA.click('#stop');
    await waitForPill(pageA, 'run-state', 'Stopped');
    assert.equal(await pageA.locator('#error').isHidden(), true);
    await standIn.waitForSigterm(agent.record, runsBefore);
    assert.equal(await pageA.locator('#stop').isDisabled(), true);
  });

  test('a third concurrent ask is refused as busy', async () => {
    // Three tabs of the paired origin share its token.
    const tabs = [pageA, await openDemo(paired, site.origin), await openDemo(paired, site.origin)];
    standIn.use(agent.record, 'slow');
    await ask(tabs[0], 'Take your time.');
    await ask(tabs[1], 'Take your time.');
    for (const tab of tabs.slice(0, 2)) {
      await tab.waitForFunction(() => document.getElementById('answer').textContent.length > 0);
    }
    await ask(tabs[2], 'Take your time.');
    assert.equal(await waitForError(tabs[2], 'busy'), 'busy: Too many concurrent requests.');
    assert.equal(await pill(tabs[2], 'run-state'), 'Failed');

    // Stopping one run frees its slot for the next ask.
    await tabs[0].click('#stop');
    await waitForPill(tabs[0], 'run-state', 'Stopped');
    await tabs[1].click('#stop');
    await waitForPill(tabs[1], 'run-state', 'Stopped');
    await tabs[2].evaluate(() => document.getElementById('error').removeAttribute('data-code'));
    standIn.use(agent.record, 'stream');
    await ask(tabs[2], 'And now quickly.');
    await waitForPill(tabs[2], 'run-state', 'Done');
    await tabs[1].close();
    await tabs[2].close();
  });

  test('after Disconnect the token is gone: "unauthorized"', async () => {
    const token = await storedToken(pageA);
    const other = await openDemo(paired, site.origin); // a second tab of the same site
    assert.equal(await pill(other, 'state'), 'Connected');
    await pageA.click('#disconnect');
    await waitForPill(pageA, 'state', 'Not connected');
    assert.equal(await storedToken(pageA), null);

    // The other tab still offers Ask; the agent refuses it and the tab finds out.
    await ask(other, 'Hello?');
    assert.equal(await waitForError(other, 'unauthorized'), 'unauthorized: Not paired.');
    await waitForPill(other, 'state', 'Not connected');

    // The agent forgot the token itself: a copy of it kept elsewhere no longer works either.
    const code = await other.evaluate(
      async ([port, token]) => {
        const { Vantorel } = await import('/vantorel.js');
        const storage = new Map([['vantorel.token', token]]);
        const client = new Vantorel({
          port,
          storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v), removeItem: (k) => storage.delete(k) },
        });
        const err = await client.ask({ prompt: 'hello' }).catch((e) => e);
        return [err.code, client.isPaired()];
      },
      [agent.port, token],
    );
    assert.deepEqual(code, ['unauthorized', false], 'the client forgets a token the agent refused');
    await other.close();
  });

  test('with nothing on the port the page shows "Agent not running"', async () => {
    const page = await openDemo(await newContext(), site.origin, await freePort());
    assert.equal(await pill(page, 'state'), 'Agent not running');
    assert.equal(await page.locator('#connect').isDisabled(), true);
    const code = await page.evaluate(async (port) => {
      const { Vantorel } = await import('/vantorel.js');
      return new Vantorel({ port }).pair('x').catch((e) => e.code);
    }, Number(new URL(page.url()).searchParams.get('port')));
    assert.equal(code, 'unreachable');
    await page.context().close();
  });
});

// Chromium's local-network rules: a page whose address counts as public may reach the loopback
// address only with the user's permission, and only from a secure context.
describe('a page whose origin counts as public', () => {
  let publicBrowser;
  const status = (page) =>
    page.evaluate(async (port) => {
      const { Vantorel } = await import('/vantorel.js');
      try {
        return await new Vantorel({ port }).status();
      } catch (e) {
        return { code: e.code, message: e.message };
      }
    }, agent.port);

  before(async () => {
    publicBrowser = await launchBrowser([
      `--ip-address-space-overrides=127.0.0.1:${site.port}=public`,
      '--host-resolver-rules=MAP public.test 127.0.0.1',
    ]);
  });
  after(() => publicBrowser?.close());

  test("a secure page needs the user's permission for local network access", async () => {
    const context = await newContext(publicBrowser);
    const page = await context.newPage();
    await page.goto(`${site.origin}/demo/index.html?port=${agent.port}`);
    // Headless Chromium cannot show the permission prompt: the request fails, and from then on
    // the page reads the permission as "denied".
    assert.deepEqual(await status(page), {
      code: 'blocked',
      message: 'The browser blocked this page from reaching Vantorel on this computer.',
    });

    await context.grantPermissions(['local-network-access'], { origin: site.origin });
    assert.equal((await status(page)).paired, false);
    await context.close();
  });

  test('from an insecure public page every request is blocked', async () => {
    const page = await (await newContext(publicBrowser)).newPage();
    await page.goto(`http://public.test:${site.port}/demo/index.html?port=${agent.port}`);
    assert.equal(await page.evaluate(() => isSecureContext), false);
    assert.equal((await status(page)).code, 'blocked');
    await page.waitForFunction(() => document.getElementById('state').textContent === 'Blocked by the browser');
    await page.context().close();
  });
});
