// SPDX-License-Identifier: AGPL-3.0-or-later
// WebKit for the browser tests: Debian's WebKitGTK MiniBrowser, driven by its
// WebKitWebDriver over W3C WebDriver (plain HTTP), behind the part of
// puppeteer's Browser and Page that the tests use, so one test body runs in
// every engine. MiniBrowser needs a display (an Xvfb of its own) and plays
// through GStreamer into PulseAudio (the caller's server). Xvfb has no GPU:
// composited on llvmpipe, the page's main thread took a whole core here, so
// WebKit draws without compositing, as it can (a Mac composites on its GPU).
//
// Audio starts only from a user gesture, as in Safari: the page's Listen must
// start it from inside the tap. WebDriver's Element Click is a real input
// event in WebKit, so it counts as one; a script's el.click() does not.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { writeFileSync } from 'node:fs';
import { onFreePorts } from '../../scripts/lib/cluster-rig.mjs';

const miniBrowser = process.env.MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// An X server of its own; resolves with its display once it is ready.
function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let seen = '';
    child.stdio[3].on('data', (chunk) => {
      seen += chunk.toString();
      if (seen.includes('\n')) resolve({ child, display: `:${seen.trim()}` });
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

export class TimeoutError extends Error {}

class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
    this.queue = Promise.resolve();
    this.current = null; // the window commands go to
  }

  // One command at a time: a session has one current window.
  command(method, path, body, handle = null) {
    const run = async () => {
      if (handle && handle !== this.current) {
        await this.raw('POST', '/window', { handle });
        this.current = handle;
      }
      return this.raw(method, path, body);
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => {});
    return result;
  }

  async raw(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }
}

// Collects the page's uncaught errors for 'pageerror' (from when the page has
// loaded: WebDriver classic cannot run a script before the page's own).
const WATCH_ERRORS = `if (!window.__orraPageErrors) {
  window.__orraPageErrors = [];
  addEventListener('error', (event) => window.__orraPageErrors.push(event.message));
  addEventListener('unhandledrejection', (event) => window.__orraPageErrors.push(String(event.reason?.message ?? event.reason)));
}`;

// puppeteer's key names, as WebDriver's key codes.
const KEYS = { Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Space: '\uE00D', ArrowDown: '\uE015', ArrowUp: '\uE013' };

class WebKitPage extends EventEmitter {
  constructor(browser, handle) {
    super();
    this.browser = browser;
    this.session = browser.session;
    this.handle = handle;
    // Keys through WebDriver's actions: a key held down stays down across calls.
    const keys = (...actions) => this.command('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions }],
    });
    const code = (key) => KEYS[key] ?? key;
    this.keyboard = {
      down: (key) => keys({ type: 'keyDown', value: code(key) }),
      up: (key) => keys({ type: 'keyUp', value: code(key) }),
      press: (key) => keys({ type: 'keyDown', value: code(key) }, { type: 'keyUp', value: code(key) }),
    };
  }

  command(method, path, body) {
    return this.session.command(method, path, body, this.handle);
  }

  // In a window just made, WebKitWebDriver has answered a navigation before
  // the page's own scripts ran (in 265 ms, on a busy machine): the page is
  // waited for until it has loaded.
  async goto(url) {
    await this.command('POST', '/url', { url });
    await this.waitForFunction(() => document.readyState === 'complete' && location.href !== 'about:blank', { polling: 50 });
    await this.command('POST', '/execute/sync', { script: WATCH_ERRORS, args: [] });
  }

  async goBack() {
    await this.command('POST', '/back', {});
  }

  // Runs source (a function's text) with args in the page and returns what it
  // returns (awaited); the page's errors since the last call go to 'pageerror'.
  async run(source, args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      const errors = () => (window.__orraPageErrors || []).splice(0);
      Promise.resolve().then(() => (${source})(...args)).then(
        (value) => done({ value: value === undefined ? null : value, errors: errors() }),
        (error) => done({ thrown: String((error && error.message) || error), errors: errors() }));`;
    const result = await this.command('POST', '/execute/async', { script, args });
    for (const message of result.errors ?? []) this.emit('pageerror', new Error(message));
    if (result.thrown !== undefined) throw new Error(`Evaluation failed: ${result.thrown}`);
    return result.value;
  }

  // fn: a function, or a script's text (run for its effects).
  evaluate(fn, ...args) {
    if (typeof fn === 'string') {
      return this.command('POST', '/execute/sync', { script: `${fn}\n;return null;`, args: [] });
    }
    return this.run(String(fn), args);
  }

  $eval(selector, fn, ...args) {
    return this.run(`(selector, ...rest) => {
      const element = document.querySelector(selector);
      if (!element) throw new Error('no element matches ' + selector);
      return (${fn})(element, ...rest);
    }`, [selector, ...args]);
  }

  $$eval(selector, fn, ...args) {
    return this.run(`(selector, ...rest) => (${fn})(Array.from(document.querySelectorAll(selector)), ...rest)`, [selector, ...args]);
  }

  async waitForFunction(fn, { timeout = 30000, polling = 100 } = {}, ...args) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (Date.now() > end) throw new TimeoutError(`Waiting failed: ${timeout}ms exceeded`);
      await sleep(polling);
    }
  }

  // A real click: WebKit takes it as the listener's gesture.
  async click(selector) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(element)[0];
    await this.command('POST', `/element/${id}/click`, {});
  }

  // Types text into a field as the listener's keys.
  async type(selector, text) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(element)[0];
    await this.command('POST', `/element/${id}/value`, { text });
  }

  select(selector, value) {
    return this.$eval(selector, (element, chosen) => {
      element.value = chosen;
      element.dispatchEvent(new Event('input', { bubbles: true }));
      element.dispatchEvent(new Event('change', { bubbles: true }));
      return [element.value];
    }, value);
  }

  // The viewport, not the window: the window's decorations are measured and added.
  async setViewport({ width, height }) {
    await this.command('POST', '/window/rect', { width, height });
    const [innerWidth, innerHeight] = await this.evaluate(() => [window.innerWidth, window.innerHeight]);
    if (innerWidth !== width || innerHeight !== height) {
      await this.command('POST', '/window/rect', { width: 2 * width - innerWidth, height: 2 * height - innerHeight });
    }
  }

  async screenshot({ path }) {
    const png = Buffer.from(await this.command('GET', '/screenshot'), 'base64');
    if (path) writeFileSync(path, png);
    return png;
  }

  evaluateOnNewDocument() {
    throw new Error('WebDriver classic cannot run a script before the page\'s own');
  }

  // The session ends with its last window: that one is kept, blank, for the next page.
  async close() {
    const handles = await this.command('GET', '/window/handles');
    if (handles.length > 1) {
      await this.command('DELETE', '/window');
      this.session.current = null;
    } else {
      await this.command('POST', '/url', { url: 'about:blank' });
      this.browser.firstWindow = this.handle;
    }
  }
}

class WebKitBrowser extends EventEmitter {
  constructor({ xvfb, driver, session, version }) {
    super();
    this.xvfb = xvfb;
    this.driver = driver;
    this.session = session;
    this.versionText = version;
    this.firstWindow = null; // the session's own window, given to the first page
  }

  async newPage() {
    let handle = this.firstWindow;
    this.firstWindow = null;
    if (!handle) {
      // A new window needs a current one that is still open.
      const [open] = await this.session.command('GET', '/window/handles');
      ({ handle } = await this.session.command('POST', '/window/new', { type: 'window' }, open));
    }
    return new WebKitPage(this, handle);
  }

  // One profile for every page: storage is shared as in a browser context.
  createBrowserContext() {
    return this;
  }

  version() {
    return this.versionText;
  }

  process() {
    return this.driver;
  }

  async close() {
    await this.session.raw('DELETE', '').catch(() => {});
    this.driver.kill();
    this.xvfb.kill();
    this.emit('disconnected');
  }
}

export async function launchWebKit({ env = process.env } = {}) {
  const xvfb = await startXvfb();
  // The port is free when picked; a driver that exits found it taken since.
  const startDriver = async ([port]) => {
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...env, DISPLAY: xvfb.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, stdio: ['ignore', 'ignore', 'pipe'],
    });
    let output = '';
    driver.stderr.on('data', (chunk) => { output += chunk; });
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; ; i++) {
      const ready = await fetch(`${base}/status`).then((r) => r.ok, () => false);
      if (driver.exitCode !== null) {
        // It says "Unable to listen" of a port taken since it was picked.
        const taken = /Unable to listen/.test(output) ? ' (address already in use)' : '';
        throw new Error(`WebKitWebDriver exited with ${driver.exitCode}${taken}: ${output}`);
      }
      if (ready) return { driver, base };
      if (i > 100) {
        driver.kill();
        throw new Error('WebKitWebDriver did not start');
      }
      await sleep(50);
    }
  };
  let driver;
  try {
    const started = await onFreePorts(1, startDriver);
    driver = started.driver;
    const { base } = started;
    const response = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': {
              binary: miniBrowser,
              args: ['--automation', '--media-playback-requires-user-gesture=true'],
            },
          },
        },
      }),
    });
    const { value } = await response.json();
    if (!response.ok) throw new Error(`WebKitWebDriver: no session: ${value?.message}`);
    const session = new WebDriverSession(base, value.sessionId);
    const browser = new WebKitBrowser({
      xvfb: xvfb.child, driver, session, version: `WebKitGTK/${value.capabilities.browserVersion}`,
    });
    browser.firstWindow = await session.raw('GET', '/window');
    session.current = browser.firstWindow;
    return browser;
  } catch (error) {
    driver?.kill();
    xvfb.child.kill();
    throw error;
  }
}
