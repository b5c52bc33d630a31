// The stand-in for Anthropic's Messages API (tests/support/fake-messages-api; what it answers
// and records is described at its top), for tests that run the real Claude Code offline:
//
//   const api = await startMessagesApi();
//   await api.answer({ pieces: ['Hel', 'lo'] });      // the next model request gets this
//   … the agent runs Claude Code with realClaudeEnv(api) …
//   const [asked] = await api.messageRequests();      // what Claude Code sent
//   await api.stop();
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { REPO } from './harness.js';

export const FAKE_MESSAGES_API = path.join(REPO, 'tests', 'support', 'fake-messages-api');

export async function startMessagesApi() {
  // It serves until its standard input closes, so it goes with this process.
  const child = spawn(FAKE_MESSAGES_API, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  let first = '';
  child.stdout.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (s) => {
      first += s;
      if (first.includes('\n')) resolve(Number(first.split('\n')[0]));
    });
    exited.then(() => reject(new Error('fake-messages-api ended before it listened')));
  });
  const url = `http://127.0.0.1:${port}`;
  const control = async (method, route, body) => {
    const res = await fetch(url + route, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`fake-messages-api ${route}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    port,
    url,
    // Queues one answer (an object) or several (an array), in the order given.
    answer: (answers) => control('POST', '/_fake/answers', answers),
    // Every request the API routes received, oldest first.
    requests: () => control('GET', '/_fake/requests'),
    // The model requests (POST /v1/messages), oldest first.
    async messageRequests() {
      return (await control('GET', '/_fake/requests')).filter(
        (r) => r.method === 'POST' && r.path === '/v1/messages',
      );
    },
    reset: () => control('POST', '/_fake/reset'),
    async stop() {
      child.stdin.end();
      child.kill();
      await exited;
    },
  };
}

// The environment in which the agent's Claude Code runs offline against api.
export function realClaudeEnv(api) {
  return {
    ANTHROPIC_API_KEY: 'stand-in-key',
    ANTHROPIC_BASE_URL: api.url,
    // An error answer ends the run at once; Claude Code otherwise retries it over minutes.
    CLAUDE_CODE_MAX_RETRIES: '0',
    // Nothing but model requests: no reports to the Internet, which is not there.
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    // The machine's own ways to sign in or pick a model stay out of the test.
    ANTHROPIC_AUTH_TOKEN: undefined,
    CLAUDE_CODE_OAUTH_TOKEN: undefined,
    ANTHROPIC_MODEL: undefined,
    CLAUDE_CODE_USE_BEDROCK: undefined,
    CLAUDE_CODE_USE_VERTEX: undefined,
  };
}
