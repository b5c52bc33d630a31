// The Anthropic client imports this CommonJS package for webhook signatures, which a page run
// without a bundler cannot load; the tests use no webhooks, so an inert stand-in does.
export class Webhook {
  constructor() {
    throw new Error('webhooks are not available in this test page');
  }
}
