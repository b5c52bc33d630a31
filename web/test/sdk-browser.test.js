// The official OpenAI and Anthropic clients in Debian's Chromium, from a page on a second
// loopback origin, with the browser options those clients document; and the OpenAI demo page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, standIn, startAgent, startStatic } from './harness.js';

let agent;
let site;
let browser;
let context;

before(async () => {
  // Each test pairs the one page origin anew, past the two questions a site may have a minute.
  const env = { VANTOREL_QUESTIONS_PER_MINUTE: '100' };
  [agent, site, browser] = await Promise.all([startAgent({ env }), startStatic(), launchBrowser()]);
  context = await browser.newContext();
  context.setDefaultTimeout(15_000);
});

after(async () => {
  await Promise.all([browser?.close(), site?.close(), agent?.stop()]);
});

// Pairs the page's origin from node, as an app given a key by `vantorel pair` would have one.
async function keyFor(origin) {
  const reply = fetch(`http://127.0.0.1:${agent.port}/v1/pair`, {
    method: 'POST',
    headers: { Origin: origin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ appName: 'Browser SDKs' }),
  });
  await agent.answer(true);
  return (await (await reply).json()).token;
}

async function sdkPage() {
  const page = await context.newPage();
  await page.goto(`${site.origin}/test/sdk-page.html`);
  return page;
}

test('the OpenAI client streams in the browser with dangerouslyAllowBrowser', async () => {
  const key = await keyFor(site.origin);
  standIn.use(agent.record, 'answer');
  const page = await sdkPage();
  const got = await page.evaluate(
    async ({ port, key }) => {
      const { default: OpenAI } = await import('openai');
      const client = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${port}/v1`, dangerouslyAllowBrowser: true, maxRetries: 0 });
      const stream = await client.chat.completions.create({
        model: 'haiku',
        messages: [{ role: 'user', content: 'Say hello.' }],
        stream: true,
      });
      const pieces = [];
      for await (const chunk of stream) {
        if (chunk.choices[0]?.delta?.content) pieces.push(chunk.choices[0].delta.content);
      }
      const models = [];
      for await (const model of client.models.list()) models.push(model.id);
      return { pieces, models };
    },
    { port: agent.port, key },
  );
  assert.deepEqual(got, { pieces: ['Hello', ', world'], models: ['haiku', 'sonnet', 'opus'] });
  await page.close();
});

test('the Anthropic client streams in the browser with dangerouslyAllowBrowser', async () => {
  const key = await keyFor(site.origin);
  standIn.use(agent.record, 'answer');
  const page = await sdkPage();
  const got = await page.evaluate(
    async ({ port, key }) => {
      const { default: Anthropic } = await import('@anthropic-ai/sdk');
      const client = new Anthropic({ apiKey: key, baseURL: `http://127.0.0.1:${port}`, dangerouslyAllowBrowser: true, maxRetries: 0 });
      const stream = client.messages.stream({
        model: 'haiku',
        max_tokens: 1024,
        messages: [{ role: 'user', content: 'Say hello.' }],
      });
      const pieces = [];
      stream.on('text', (piece) => pieces.push(piece));
      const final = await stream.finalMessage();
      let refused;
      try {
        await new Anthropic({ apiKey: 'f'.repeat(64), baseURL: `http://127.0.0.1:${port}`, dangerouslyAllowBrowser: true, maxRetries: 0 })
          .messages.create({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
      } catch (err) {
        refused = { status: err.status, type: err.error?.error?.type };
      }
      return { pieces, text: final.content[0].text, refused };
    },
    { port: agent.port, key },
  );
  assert.deepEqual(got, {
    pieces: ['Hello', ', world'],
    text: 'Hello, world',
    refused: { status: 401, type: 'authentication_error' },
  });
  await page.close();
});

test('the OpenAI demo page pairs, then chats with the answer streaming in', async () => {
  standIn.use(agent.record, 'answer');
  const page = await context.newPage();
  await page.goto(`${site.origin}/demo/openai.html?port=${agent.port}`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.click('#connect');
  await agent.answer(true);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'Connected');
  await page.fill('#prompt', 'Say hello.');
  await page.click('#send');
  await page.waitForSelector('#log li[data-role="assistant"][data-state="done"]');
  assert.equal(await page.locator('#log li[data-role="assistant"] .text').textContent(), 'Hello, world');
  assert.equal(await page.locator('#usage').textContent(), 'Tokens: 42 in, 4 out');
  assert.equal(standIn.lastRun(agent.record).stdin, 'Say hello.');
  await page.close();
});
