// A small driver of Chromium for the live view's browser tests, on Node.js alone: Chromium
// started with --remote-debugging-pipe, spoken to in the Chrome DevTools Protocol over its file
// descriptors 3 (what it reads) and 4 (what it writes), each message JSON ended by a NUL byte,
// one flat session per page (Target.attachToTarget with flatten). Only what the tests use, with
// the meaning puppeteer gives the same calls. PNG screenshots are decoded here too (zlib).
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import zlib from 'node:zlib';

// One pipe to the browser: commands answered by id, events handed to their session (or to the
// browser's own, for events without one).
class Connection extends EventEmitter {
  constructor(write, read) {
    super();
    this.write = write;
    this.nextId = 1;
    this.pending = new Map();
    this.sessions = new Map();
    this.closed = null;
    let buffered = [];
    read.on('data', (chunk) => {
      let start = 0;
      for (let end = chunk.indexOf(0); end >= 0; end = chunk.indexOf(0, start)) {
        buffered.push(chunk.subarray(start, end));
        const text = Buffer.concat(buffered).toString('utf8');
        buffered = [];
        start = end + 1;
        this.dispatch(JSON.parse(text));
      }
      if (start < chunk.length) buffered.push(chunk.subarray(start));
    });
    read.on('close', () => this.close(new Error('the browser closed its end of the pipe')));
    read.on('error', () => {});
    write.on('error', () => {});
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) {
        call.reject(new Error(`${call.method}: ${message.error.message}` +
                              (message.error.data ? ` (${message.error.data})` : '')));
      } else {
        call.resolve(message.result);
      }
      return;
    }
    if (message.method === 'Target.detachedFromTarget') {
      const session = this.sessions.get(message.params.sessionId);
      if (session) session.detach();
    }
    const target = message.sessionId ? this.sessions.get(message.sessionId) : this;
    target?.emit(message.method, message.params);
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(new Error(`${method}: ${this.closed.message}`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method, sessionId });
      this.write.write(JSON.stringify(message) + '\0');
    });
  }

  // Fails the session's calls still unanswered (its target is gone).
  failPending(sessionId, why) {
    for (const [id, call] of this.pending) {
      if (call.sessionId !== sessionId) continue;
      this.pending.delete(id);
      call.reject(new Error(`${call.method}: ${why}`));
    }
  }

  close(why) {
    if (this.closed) return;
    this.closed = why;
    for (const call of this.pending.values()) call.reject(new Error(`${call.method}: ${why.message}`));
    this.pending.clear();
    for (const session of this.sessions.values()) session.detach();
  }
}

// The protocol's commands to one target (a page), and its events.
class Session extends EventEmitter {
  constructor(connection, id) {
    super();
    this.connection = connection;
    this.id = id;
    this.detached = false;
    connection.sessions.set(id, this);
  }

  send(method, params = {}) {
    if (this.detached) return Promise.reject(new Error(`${method}: the page is closed`));
    return this.connection.send(method, params, this.id);
  }

  detach() {
    if (this.detached) return;
    this.detached = true;
    this.connection.sessions.delete(this.id);
    this.connection.failPending(this.id, 'the page is closed');
    this.emit('detached');
  }
}

// A JavaScript expression that calls `fn` (a function, or the source of one) with these
// arguments (values JSON can carry, or undefined).
function callExpression(fn, args) {
  const source = typeof fn === 'function' ? fn.toString() : String(fn);
  const values = args.map((a) => (a === undefined ? 'undefined' : JSON.stringify(a)));
  return `(${source})(${values.join(', ')})`;
}

// A value the protocol returned (returnByValue), as JavaScript has it.
function valueOf(remote) {
  if (remote.unserializableValue !== undefined) {
    const u = remote.unserializableValue;
    if (u === 'NaN') return NaN;
    if (u === 'Infinity') return Infinity;
    if (u === '-Infinity') return -Infinity;
    if (u === '-0') return -0;
    if (/^-?\d+n$/.test(u)) return BigInt(u.slice(0, -1));
    throw new Error(`a value that cannot be returned: ${u}`);
  }
  return remote.value;
}

function exceptionOf(details) {
  const text = details.exception?.description || details.text || 'an exception';
  return new Error(`in the page: ${text}`);
}

// Where an element is, relative to the viewport, after scrolling it into the middle of the view
// when it is not wholly in view: {x, y, width, height, scrollX, scrollY}.
function placeInView(element) {
  let r = element.getBoundingClientRect();
  const inView = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight &&
                 r.right <= window.innerWidth;
  if (!inView) {
    element.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    r = element.getBoundingClientRect();
  }
  return { x: r.x, y: r.y, width: r.width, height: r.height, scrollX: window.scrollX,
           scrollY: window.scrollY };
}

export class ElementHandle {
  constructor(page, objectId) {
    this.page = page;
    this.objectId = objectId;
  }

  async call(fn, ...args) {
    const values = args.map((a) => (a === undefined ? 'undefined' : JSON.stringify(a)));
    const r = await this.page.session.send('Runtime.callFunctionOn', {
      objectId: this.objectId,
      functionDeclaration: `function() { return (${fn.toString()})(this, ${values.join(', ')}); }`,
      returnByValue: true, awaitPromise: true, userGesture: true,
    });
    if (r.exceptionDetails) throw exceptionOf(r.exceptionDetails);
    return valueOf(r.result);
  }

  // The border box relative to the viewport, or null for an element that is not laid out.
  async boundingBox() {
    const box = await this.call((e) => {
      const r = e.getBoundingClientRect();
      return e.getClientRects().length === 0 ? null : { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    return box;
  }

  // The element's pixels as a PNG (a Buffer): scrolled into view if it is not, and clipped to
  // whole pixels of the page.
  async screenshot(options = {}) {
    const r = await this.call(placeInView);
    const x = Math.round(r.x + r.scrollX);
    const y = Math.round(r.y + r.scrollY);
    const clip = {
      x, y,
      width: Math.round(r.x + r.scrollX + r.width) - x,
      height: Math.round(r.y + r.scrollY + r.height) - y,
    };
    if (clip.width <= 0 || clip.height <= 0) throw new Error('the element has no area to capture');
    return this.page.screenshot({ ...options, clip });
  }

  async click() {
    const r = await this.call(placeInView);
    await this.page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
  }
}

// The mouse of one page, where it is and which button is down.
class Mouse {
  constructor(session) {
    this.session = session;
    this.x = 0;
    this.y = 0;
    this.button = 'none';
  }

  dispatch(type, extra = {}) {
    return this.session.send('Input.dispatchMouseEvent', {
      type, x: this.x, y: this.y, button: this.button,
      buttons: this.button === 'left' ? 1 : 0, modifiers: 0, ...extra,
    });
  }

  // To (x, y), in `steps` moves along the straight line from where the mouse is.
  async move(x, y, { steps = 1 } = {}) {
    const [fromX, fromY] = [this.x, this.y];
    for (let k = 1; k <= steps; k += 1) {
      this.x = fromX + ((x - fromX) * k) / steps;
      this.y = fromY + ((y - fromY) * k) / steps;
      await this.dispatch('mouseMoved');
    }
  }

  async down() {
    this.button = 'left';
    await this.dispatch('mousePressed', { clickCount: 1 });
  }

  async up() {
    await this.dispatch('mouseReleased', { clickCount: 1, buttons: 0 });
    this.button = 'none';
  }

  async click(x, y) {
    await this.move(x, y);
    await this.down();
    await this.up();
  }
}

export class Page extends EventEmitter {
  constructor(browser, targetId, session) {
    super();
    this.browser = browser;
    this.targetId = targetId;
    this.session = session;
    this.mouse = new Mouse(session);
    this.lifecycle = new Map();  // loader id → the lifecycle events seen
    session.on('Page.lifecycleEvent', ({ loaderId, name }) => {
      if (!this.lifecycle.has(loaderId)) this.lifecycle.set(loaderId, new Set());
      this.lifecycle.get(loaderId).add(name);
      session.emit('lifecycle');
    });
    session.on('Runtime.exceptionThrown', ({ exceptionDetails }) => {
      this.emit('pageerror', exceptionOf(exceptionDetails));
    });
  }

  async setUp(viewport) {
    await Promise.all([
      this.session.send('Page.enable'),
      this.session.send('Page.setLifecycleEventsEnabled', { enabled: true }),
      this.session.send('Runtime.enable'),
      viewport && this.session.send('Emulation.setDeviceMetricsOverride', {
        width: viewport.width, height: viewport.height,
        deviceScaleFactor: viewport.deviceScaleFactor ?? 1, mobile: false,
      }),
    ]);
  }

  // Loads the address and waits for the document's load event.
  async goto(url, { timeout = 30000 } = {}) {
    const r = await this.session.send('Page.navigate', { url });
    if (r.errorText) throw new Error(`${r.errorText} at ${url}`);
    if (!r.loaderId) return;  // within the same document
    await new Promise((resolve, reject) => {
      const check = () => {
        if (this.lifecycle.get(r.loaderId)?.has('load')) done(resolve);
      };
      const gone = () => done(() => reject(new Error(`the page closed while loading ${url}`)));
      const timer = setTimeout(() => done(() => reject(new Error(`timed out loading ${url}`))), timeout);
      const done = (then) => {
        clearTimeout(timer);
        this.session.off('lifecycle', check);
        this.session.off('detached', gone);
        then();
      };
      this.session.on('lifecycle', check);
      this.session.on('detached', gone);
      check();
    });
  }

  async evaluate(fn, ...args) {
    const r = await this.session.send('Runtime.evaluate', {
      expression: callExpression(fn, args), returnByValue: true, awaitPromise: true,
      userGesture: true,
    });
    if (r.exceptionDetails) throw exceptionOf(r.exceptionDetails);
    return valueOf(r.result);
  }

  // fn(element, ...args) for the first element the selector matches.
  async $eval(selector, fn, ...args) {
    const source = typeof fn === 'function' ? fn.toString() : String(fn);
    return this.evaluate(`(s, ...a) => {
      const e = document.querySelector(s);
      if (!e) throw new Error('no element matches ' + s);
      return (${source})(e, ...a);
    }`, selector, ...args);
  }

  // The first element the selector matches, or null.
  async $(selector) {
    const r = await this.session.send('Runtime.evaluate', {
      expression: `document.querySelector(${JSON.stringify(selector)})`,
    });
    if (r.exceptionDetails) throw exceptionOf(r.exceptionDetails);
    return r.result.subtype === 'null' ? null : new ElementHandle(this, r.result.objectId);
  }

  async click(selector) {
    const element = await this.$(selector);
    if (!element) throw new Error(`no element matches ${selector}`);
    await element.click();
  }

  // Selects the options of a <select> with these values, as a user would: input and change.
  async select(selector, ...values) {
    return this.$eval(selector, (e, wanted) => {
      if (!(e instanceof HTMLSelectElement)) throw new Error('not a <select>');
      if (e.multiple) {
        for (const option of e.options) option.selected = wanted.includes(option.value);
      } else {
        // Selecting one option deselects the others (unselecting the only one selects the first).
        const option = [...e.options].find((o) => wanted.includes(o.value));
        if (option) option.selected = true;
        else e.selectedIndex = -1;
      }
      e.dispatchEvent(new Event('input', { bubbles: true }));
      e.dispatchEvent(new Event('change', { bubbles: true }));
      return [...e.selectedOptions].map((o) => o.value);
    }, values);
  }

  // Until fn(...args) in the page is truthy (polled), which it returns.
  async waitForFunction(fn, { timeout = 30000 } = {}, ...args) {
    const start = Date.now();
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (timeout > 0 && Date.now() - start > timeout) {
        throw new Error(`timed out after ${timeout} ms waiting for ${fn}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // The viewport, or options.clip (page coordinates), as a PNG (a Buffer); written to
  // options.path too where it is given.
  async screenshot(options = {}) {
    const params = { format: 'png', fromSurface: true,
                     captureBeyondViewport: options.captureBeyondViewport ?? false };
    if (options.clip) params.clip = { scale: 1, ...options.clip };
    const r = await this.session.send('Page.captureScreenshot', params);
    const png = Buffer.from(r.data, 'base64');
    if (options.path) fs.writeFileSync(options.path, png);
    return png;
  }

  async close() {
    if (this.session.detached) return;
    const gone = new Promise((resolve) => this.session.once('detached', resolve));
    await this.browser.connection.send('Target.closeTarget', { targetId: this.targetId });
    await gone;
  }
}

// A browser context of its own (like an incognito window): its own cookies and storage.
class BrowserContext {
  constructor(browser, id) {
    this.browser = browser;
    this.id = id;
  }

  newPage() {
    return this.browser.newPageIn(this.id);
  }

  close() {
    return this.browser.connection.send('Target.disposeBrowserContext', { browserContextId: this.id });
  }
}

export class Browser {
  constructor(process, connection, viewport) {
    this.process = process;
    this.connection = connection;
    this.viewport = viewport;
  }

  newPage() {
    return this.newPageIn(undefined);
  }

  async newPageIn(browserContextId) {
    const { targetId } = await this.connection.send('Target.createTarget', {
      url: 'about:blank', ...(browserContextId ? { browserContextId } : {}),
    });
    const { sessionId } = await this.connection.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, new Session(this.connection, sessionId));
    await page.setUp(this.viewport);
    return page;
  }

  async createBrowserContext() {
    const { browserContextId } = await this.connection.send('Target.createBrowserContext', {});
    return new BrowserContext(this, browserContextId);
  }

  // Closes the browser and waits for its process to end (killed if it does not end soon).
  async close() {
    const child = this.process;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    await this.connection.send('Browser.close').catch(() => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

// Starts the browser at `executablePath` with these arguments, each page's viewport `viewport`
// ({width, height, deviceScaleFactor}).
export async function launch({ executablePath, args = [], viewport } = {}) {
  const child = spawn(executablePath, [...args, '--remote-debugging-pipe', 'about:blank'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const kill = () => child.kill('SIGKILL');
  process.on('exit', kill);
  child.once('exit', () => process.off('exit', kill));
  const connection = new Connection(child.stdio[3], child.stdio[4]);
  const started = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) =>
      reject(new Error(`the browser ended (${code ?? signal}) as it started: ${stderr}`)));
    connection.send('Browser.getVersion').then(resolve, reject);
  });
  try {
    await started;
  } catch (e) {
    kill();
    throw new Error(`${executablePath} did not start: ${e.message}\n${stderr}`);
  }
  return new Browser(child, connection, viewport);
}

// --- PNG, as Chromium writes its screenshots: 8 bits per sample, RGB or RGBA, not interlaced.

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// {width, height, data}: data the pixels' RGBA bytes, row after row.
export function decodePng(file) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  if (!file.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  let header = null;
  const compressed = [];
  for (let at = 8; at < file.length;) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    const body = file.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8],
                 colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      compressed.push(body);
    } else if (type === 'IEND') {
      break;
    }
    at += 12 + length;
  }
  if (!header) throw new Error('a PNG without its header');
  const { width, height, depth, colour, interlace } = header;
  const channels = { 2: 3, 6: 4 }[colour];
  if (depth !== 8 || !channels || interlace !== 0) {
    throw new Error(`a PNG of depth ${depth}, colour type ${colour}, interlace ${interlace}: not decoded here`);
  }
  const raw = zlib.inflateSync(Buffer.concat(compressed));
  const stride = width * channels;
  if (raw.length !== height * (stride + 1)) throw new Error('a PNG whose data is not its size');
  const rows = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? rows[out + i - channels] : 0;
      const b = y > 0 ? rows[out - stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[out - stride + i - channels] : 0;
      let predicted;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) >> 1; break;
        case 4: predicted = paeth(a, b, c); break;
        default: throw new Error(`a PNG row with filter ${filter}`);
      }
      rows[out + i] = (line[i] + predicted) & 0xff;
    }
  }
  if (channels === 4) return { width, height, data: rows };
  const data = Buffer.alloc(width * height * 4);
  for (let p = 0, q = 0; p < rows.length; p += 3, q += 4) {
    data[q] = rows[p];
    data[q + 1] = rows[p + 1];
    data[q + 2] = rows[p + 2];
    data[q + 3] = 255;
  }
  return { width, height, data };
}
