// Vantorel page client: lets a web page use Claude Code through the Vantorel agent that runs on
// the same computer. Dependency-free ES module; copy it next to your page or import it.
//
//   import { Vantorel } from './vantorel.js';
//   const agent = new Vantorel();                 // port 47821 unless given { port }
//   if (!agent.isPaired()) await agent.pair('My App');
//   const { text } = await agent.ask({ prompt: 'Hello', onDelta: (piece) => show(piece) });

export const DEFAULT_PORT = 47821;

// The token is kept in the page's own localStorage under this one key. localStorage is
// separate for every origin, so each site keeps its own pairing.
export const STORAGE_KEY = 'vantorel.token';

// Every failure of this module is a VantorelError. `code` is the agent's error code
// ("unauthorized", "denied", "busy", "claude_missing", "not_logged_in", "timeout",
// "claude_error", "claude_failed", "stopped", "bad_request", …) or one of the codes made here:
//   "unreachable"  nothing answers on the port: the agent is not running;
//   "blocked"      the agent runs but the browser does not let this page talk to it
//                  (local-network permission refused, or an extension or policy in the way);
//   "aborted"      the caller's AbortSignal stopped the request;
//   "interrupted"  the answer stream ended without "done" or "error" (the agent ended);
//   "bad_response" the agent answered something this client cannot read.
export class VantorelError extends Error {
  constructor(code, message, { status = 0, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'VantorelError';
    this.code = code;
    this.status = status;
  }
}

const MESSAGES = {
  unreachable: 'Vantorel is not running on this computer.',
  unreachableOrBlocked:
    'Vantorel is not running on this computer, or the browser did not let this page reach it.',
  blocked: 'The browser blocked this page from reaching Vantorel on this computer.',
  aborted: 'The request was stopped.',
  interrupted: 'The answer ended before it was complete.',
};

// An image for ask({images}) from a File or Blob of type image/png, image/jpeg, image/gif or
// image/webp: {mediaType, data} with the bytes in base64. The agent takes bodies up to 32 MB.
export async function imageFrom(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  // In slices: one call with millions of arguments would overflow the stack.
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return { mediaType: blob.type, data: btoa(binary) };
}

export class Vantorel {
  // port: the agent's port. storage: where the token lives (defaults to localStorage).
  constructor({ port = DEFAULT_PORT, storage = globalThis.localStorage } = {}) {
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      throw new RangeError(`port must be an integer from 1 to 65535, not ${port}`);
    }
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.storage = storage;
  }

  token() {
    return this.storage?.getItem(STORAGE_KEY) ?? null;
  }

  isPaired() {
    return this.token() !== null;
  }

  // {ok, name, version, claudeInstalled, loggedIn, paired}
  async status({ signal } = {}) {
    const sent = this.token();
    const res = await this.#request('GET', '/v1/status', { signal });
    const body = await readJSON(res);
    // The agent no longer knows this token (the user disconnected the site in its menu).
    if (body.paired === false && sent !== null && this.token() === sent) {
      this.storage.removeItem(STORAGE_KEY);
    }
    return body;
  }

  // Asks the user (in Vantorel's dialog) to let this page use Claude Code. Resolves once the
  // user allowed it; the token is then stored. The dialog waits up to two minutes.
  async pair(appName, { signal } = {}) {
    const res = await this.#request('POST', '/v1/pair', { body: { appName }, signal });
    const body = await readJSON(res);
    if (typeof body.token !== 'string' || body.token === '') {
      throw new VantorelError('bad_response', 'The agent sent no token.', { status: res.status });
    }
    this.storage.setItem(STORAGE_KEY, body.token);
  }

  // Gives the pairing up on the agent and forgets the token. When the agent no longer knows
  // the token there is no pairing left to give up, so that counts as done as well.
  async unpair({ signal } = {}) {
    if (!this.isPaired()) return;
    const res = await this.#request('DELETE', '/v1/pair', { signal });
    if (res.status === 401) return;
    await readJSON(res);
    this.storage.removeItem(STORAGE_KEY);
  }

  // Sends one prompt. Resolves with {text, usage} when the answer is complete, and with
  // {text, structured, usage} when a schema was given.
  //   model: "haiku", "sonnet" or "opus" (omit for Claude Code's default);
  //   system: replaces the agent's default system prompt;
  //   messages: the conversation before this prompt, oldest first, as
  //     [{role: "user" | "assistant", content: "…"}];
  //   images: pictures that go with the prompt, as [{mediaType, data}] with base64 data
  //     (PNG, JPEG, GIF or WebP; imageFrom(file) makes one from a File or Blob);
  //   schema: a JSON Schema of an object; the answer is then a value of it, as `structured`
  //     (and its JSON text as `text`), with no pieces streamed before;
  //   onDelta(piece, textSoFar): each piece of the answer as it arrives;
  //   onLimit({status, resetsAt, utilization}): Claude Code's rate-limit state;
  //   signal: aborting it closes the connection, and the agent stops the run.
  async ask({ prompt, system, model, messages, images, schema, signal, onDelta, onLimit } = {}) {
    const body = { prompt };
    if (system !== undefined) body.system = system;
    if (model !== undefined) body.model = model;
    if (messages !== undefined) body.messages = messages;
    if (images !== undefined) body.images = images;
    if (schema !== undefined) body.schema = schema;
    const res = await this.#request('POST', '/v1/ask', { body, signal });
    if (!res.ok || !(res.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
      await readJSON(res); // throws the agent's error
      throw new VantorelError('bad_response', 'The agent did not answer with a stream.', {
        status: res.status,
      });
    }

    let soFar = '';
    const parser = new EventStreamParser();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    try {
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch (err) {
          throw streamFailure(err, signal);
        }
        const text = chunk.done ? decoder.decode() : decoder.decode(chunk.value, { stream: true });
        const events = parser.push(text);
        if (chunk.done) events.push(...parser.end());
        for (const ev of events) {
          // Events this client does not know are left alone, so a later agent may add some.
          if (!KNOWN_EVENTS.has(ev.event)) continue;
          const data = parseData(ev);
          if (ev.event === 'delta') {
            const piece = typeof data.text === 'string' ? data.text : '';
            soFar += piece;
            onDelta?.(piece, soFar);
          } else if (ev.event === 'limit') {
            onLimit?.({
              status: data.status ?? null,
              resetsAt: data.resetsAt ?? null,
              utilization: data.utilization ?? null,
            });
          } else if (ev.event === 'done') {
            const answer = { text: typeof data.text === 'string' ? data.text : soFar, usage: data.usage ?? null };
            if ('structured' in data) answer.structured = data.structured;
            return answer;
          } else if (ev.event === 'error') {
            throw new VantorelError(String(data.code ?? 'claude_failed'), String(data.message ?? ''));
          }
        }
        if (chunk.done) {
          if (signal?.aborted) throw new VantorelError('aborted', MESSAGES.aborted, { cause: signal.reason });
          throw new VantorelError('interrupted', MESSAGES.interrupted);
        }
      }
    } finally {
      // Closing the stream early closes the connection, which stops the run on the agent.
      reader.cancel().catch(() => {});
    }
  }

  async #request(method, path, { body, signal }) {
    const headers = {};
    const token = this.token();
    if (token !== null) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res;
    try {
      res = await fetch(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
        cache: 'no-store',
      });
    } catch (err) {
      if (signal?.aborted) throw new VantorelError('aborted', MESSAGES.aborted, { cause: signal.reason });
      throw await this.#networkFailure(err);
    }
    // The agent has no pairing for this token (the user disconnected the site, or the agent
    // lost its data): keep no stale token around.
    if (res.status === 401 && token !== null && this.token() === token) {
      this.storage.removeItem(STORAGE_KEY);
    }
    return res;
  }

  // fetch() says only "failed" for a closed port and for a request the browser refused alike.
  // A no-cors probe gets through when the agent answers and only the cross-origin rules stood
  // in the way. Chromium's local-network permission tells the rest: "denied" means the browser
  // refuses this page any request to the loopback address (always so for a public page that is
  // not served over HTTPS); "prompt" on a page that is not itself on this computer means the
  // user has not allowed it yet, so the failure may be the browser's as well.
  async #networkFailure(cause) {
    try {
      await fetch(this.base + '/v1/status', { mode: 'no-cors', cache: 'no-store' });
      return new VantorelError('blocked', MESSAGES.blocked, { cause });
    } catch {
      // nothing answered, or the browser refused this request too
    }
    const permission = await localNetworkPermission();
    if (permission === 'denied') return new VantorelError('blocked', MESSAGES.blocked, { cause });
    const message =
      permission === 'prompt' && !LOOPBACK_HOSTS.has(globalThis.location?.hostname)
        ? MESSAGES.unreachableOrBlocked
        : MESSAGES.unreachable;
    return new VantorelError('unreachable', message, { cause });
  }
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

// Chromium's permission for reaching this computer's own addresses from a page; its name has
// changed between versions. Returns "granted", "denied", "prompt", or null when unknown.
async function localNetworkPermission() {
  if (!globalThis.navigator?.permissions) return null;
  for (const name of ['loopback-network', 'local-network-access', 'local-network']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

function streamFailure(err, signal) {
  if (signal?.aborted) return new VantorelError('aborted', MESSAGES.aborted, { cause: signal.reason });
  return new VantorelError('interrupted', MESSAGES.interrupted, { cause: err });
}

async function readJSON(res) {
  let body;
  try {
    body = await res.json();
  } catch (cause) {
    throw new VantorelError('bad_response', `The agent answered ${res.status} without JSON.`, {
      status: res.status,
      cause,
    });
  }
  if (!res.ok) {
    const e = body?.error ?? {};
    throw new VantorelError(
      typeof e.code === 'string' ? e.code : 'bad_response',
      typeof e.message === 'string' ? e.message : `The agent answered ${res.status}.`,
      { status: res.status },
    );
  }
  return body;
}

const KNOWN_EVENTS = new Set(['delta', 'limit', 'done', 'error']);

function parseData(ev) {
  try {
    const data = JSON.parse(ev.data);
    if (data !== null && typeof data === 'object') return data;
  } catch {
    // fall through
  }
  throw new VantorelError('bad_response', `The agent sent an unreadable "${ev.event}" event.`);
}

// Reads the text/event-stream format: lines end in CR LF, LF or CR; a blank line ends an event;
// "event:" names it, "data:" lines are joined with LF, lines starting with ":" are comments, one
// space after the colon is dropped. push() takes decoded text in pieces cut anywhere and returns
// the events completed by it; end() drops an unfinished event, as the format says.
export class EventStreamParser {
  #buf = '';
  #first = true;
  #event = '';
  #data = [];

  push(text) {
    this.#buf += text;
    if (this.#first && this.#buf.length > 0) {
      if (this.#buf[0] === '\uFEFF') this.#buf = this.#buf.slice(1);
      this.#first = false;
    }
    const out = [];
    let start = 0;
    for (;;) {
      const cr = this.#buf.indexOf('\r', start);
      const lf = this.#buf.indexOf('\n', start);
      let end;
      let next;
      if (cr === -1 && lf === -1) break;
      if (cr !== -1 && (lf === -1 || cr < lf)) {
        // A CR at the very end may be the first half of CR LF: wait for more.
        if (cr === this.#buf.length - 1) break;
        end = cr;
        next = this.#buf[cr + 1] === '\n' ? cr + 2 : cr + 1;
      } else {
        end = lf;
        next = lf + 1;
      }
      this.#line(this.#buf.slice(start, end), out);
      start = next;
    }
    this.#buf = this.#buf.slice(start);
    return out;
  }

  end() {
    const out = [];
    if (this.#buf.endsWith('\r')) {
      this.#line(this.#buf.slice(0, -1), out);
    }
    this.#buf = '';
    this.#event = '';
    this.#data = [];
    return out;
  }

  #line(line, out) {
    if (line === '') {
      if (this.#data.length > 0) {
        out.push({ event: this.#event || 'message', data: this.#data.join('\n') });
      }
      this.#event = '';
      this.#data = [];
      return;
    }
    if (line[0] === ':') return;
    const colon = line.indexOf(':');
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    if (field === 'event') this.#event = value;
    else if (field === 'data') this.#data.push(value);
    // id and retry mean nothing here: each answer is one request, never resumed.
  }
}
