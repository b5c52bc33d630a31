// The Codex CLI, a real client of the Responses API, against the agent running the real Claude
// Code offline with the stand-in for the Messages API as the model's service: `codex exec` with a
// private CODEX_HOME and a provider whose base_url is the agent completes a prompt, with Codex's
// tools offered to Claude and run, if at all, by Codex; the agent runs nothing of them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { REAL_CLAUDE, REPO, pairFromNode, startAgent, tempDir } from './harness.js';
import { realClaudeEnv, startMessagesApi } from './messages-api.js';

const CODEX = path.join(REPO, 'tests', 'support', 'codex', 'node_modules', '.bin', 'codex');
const ORIGIN = 'http://127.0.0.1:5173';

let api;
let agent;
let token;

before(async () => {
  api = await startMessagesApi();
  agent = await startAgent({ claude: REAL_CLAUDE, env: realClaudeEnv(api) });
  token = await pairFromNode(agent, ORIGIN, 'Codex');
});

after(async () => {
  await agent?.stop();
  await api?.stop();
});

// Runs `codex exec PROMPT` in an empty folder, with its own CODEX_HOME naming the agent as its
// model provider.
async function codexExec(prompt) {
  const home = tempDir('codex-home');
  const work = tempDir('codex-work');
  fs.writeFileSync(
    path.join(home, 'config.toml'),
    [
      'model = "sonnet"',
      'model_provider = "vantorel"',
      '',
      '[model_providers.vantorel]',
      'name = "Vantorel"',
      `base_url = "http://127.0.0.1:${agent.port}/v1"`,
      'env_key = "VANTOREL_TOKEN"',
      'wire_api = "responses"',
      `http_headers = { Origin = "${ORIGIN}" }`,
      // One try: a failed request is the test's failure, not a retry minutes later.
      'request_max_retries = 0',
      'stream_max_retries = 0',
      '',
    ].join('\n'),
  );
  const env = { ...process.env, CODEX_HOME: home, VANTOREL_TOKEN: token, RUST_LOG: 'error' };
  for (const name of ['OPENAI_API_KEY', 'OPENAI_BASE_URL', 'CODEX_API_KEY']) delete env[name];
  // Its standard input is closed: `codex exec` would otherwise wait to read more of the prompt.
  const child = spawn(CODEX, ['exec', '--skip-git-repo-check', '--color', 'never', '--json', prompt], {
    cwd: work,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 120_000,
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (stdout += s));
  child.stderr.setEncoding('utf8').on('data', (s) => (stderr += s));
  const [code, signal] = await once(child, 'exit');
  if (code !== 0) throw new Error(`codex exec ended with ${code ?? signal}\n${stdout}\n${stderr}`);
  const events = stdout
    .split('\n')
    .filter((line) => line.startsWith('{'))
    .map((line) => JSON.parse(line));
  return { events, stderr, work };
}

test('codex exec completes a prompt through the agent, its tools offered to Claude', async () => {
  await api.reset();
  await api.answer([
    // Claude calls one of Codex's tools grouped in a namespace; Codex runs it itself.
    { content: [{ type: 'tool_use', id: 'toolu_c1', name: 'mcp__app__goals__get_goal', input: {} }] },
    { match: 'Tool result for toolu_c1', text: 'Hello from Claude through Vantorel.' },
  ]);
  const { events, work } = await codexExec('Say hello.');
  const messages = events.filter((e) => e.type === 'item.completed' && e.item.type === 'agent_message');
  assert.equal(messages.at(-1)?.item.text, 'Hello from Claude through Vantorel.', JSON.stringify(events));
  assert.ok(events.some((e) => e.type === 'turn.completed'), JSON.stringify(events));

  const asked = await api.messageRequests();
  assert.equal(asked.length, 2);
  // Codex's tools reach Claude through the run's own server, and only they: none of Claude
  // Code's own tools (Bash, Read, Write, …) is offered.
  const offered = asked[0].body.tools.map((t) => t.name);
  assert.ok(offered.includes('mcp__app__exec_command'), offered.join());
  assert.ok(offered.includes('mcp__app__goals__get_goal'), offered.join());
  // (Claude Code adds a placeholder of its deferred tool loading, which is never called.)
  const others = asked[0].body.tools.filter((t) => !t.name.startsWith('mcp__app__') && !t.defer_loading);
  assert.deepEqual(others, []);
  // Codex's instructions and the prompt reached the model.
  assert.ok(asked[0].body.system.some((b) => b.text.includes('Codex')));
  assert.match(JSON.stringify(asked[0].body.messages), /Say hello\./);
  // The call went back to Codex as its namespace's tool, and its output came back in the
  // conversation of the next request.
  assert.match(JSON.stringify(asked[1].body.messages), /Tool result for toolu_c1 \(goals__get_goal\)/);
  assert.deepEqual(fs.readdirSync(work), []);
});
