// What the live view's browser tests share: camavg live started and stopped, Debian's Chromium
// started headless and driven by cdp.mjs (Node.js alone, no npm package), screenshots decoded
// there too, and the simulated camera's scene as its documentation gives it.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { decodePng, launch } from './cdp.mjs';

export const CAMAVG = process.env.CAMAVG_EXE;
if (!CAMAVG) throw new Error('CAMAVG_EXE names the camavg to test');

// Folders of the test's own, removed when it ends.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});
export function tempDir(prefix = 'camavg-live-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// Where a test leaves what a person may look at (screenshots): CAMAVG_TEST_OUT, else a
// folder of its own.
export function outputDir() {
  const dir = process.env.CAMAVG_TEST_OUT;
  if (!dir) return tempDir('camavg-live-out-');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Chromium from the CHROMIUM setting, else the first on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error('no chromium found: install Debian\'s chromium or set CHROMIUM');
}

export async function launchBrowser() {
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-proxy-server', '--force-color-profile=srgb', '--hide-scrollbars', '--mute-audio',
    // Pages not in front still draw every frame.
    '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows',
    '--disable-renderer-backgrounding', '--password-store=basic',
    `--user-data-dir=${tempDir('camavg-chromium-')}`,
  ];
  // Chromium does not start as root with its sandbox; a user's browser keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return launch({
    executablePath: chromiumPath(),
    args,
    viewport: { width: 1400, height: 900, deviceScaleFactor: 1 },
  });
}

// camavg live with these arguments, on a free loopback port unless --listen is among them.
export async function startLive(args, { env = {}, cwd } = {}) {
  const full = ['live', ...args];
  if (!args.includes('--listen')) full.push('--listen', '127.0.0.1:0');
  const child = spawn(CAMAVG, full, {
    cwd: cwd || tempDir(),
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const live = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { live.stdout += d; });
  child.stderr.on('data', (d) => { live.stderr += d; });
  live.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const started = Date.now();
  for (;;) {
    const m = /camavg live: (http:\/\/[^\s/]+:(\d+)\/(?:\?token=([0-9a-f]+))?)/.exec(live.stdout);
    if (m) {
      live.url = m[1];
      live.port = Number(m[2]);
      live.token = m[3] || '';
      live.base = `http://127.0.0.1:${live.port}`;
      break;
    }
    if (child.exitCode !== null || Date.now() - started > 10000) {
      throw new Error(`camavg live did not start: ${live.stderr}`);
    }
    await sleep(20);
  }
  // The page's own address on loopback (the one it printed may name the machine).
  live.pageUrl = live.base + '/' + (live.token ? `?token=${live.token}` : '');
  live.stop = async (signal = 'SIGINT') => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    return live.exited;
  };
  return live;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, test, ms = 15000) {
  const start = Date.now();
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A page of the live view with some frames drawn.
export async function openLive(browser, live) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(live.pageUrl);
  await page.waitForFunction(() => window.camavgLive && window.camavgLive.framesDrawn >= 2,
                             { timeout: 15000 });
  page.problems = problems;
  return page;
}

// Frames drawn from now on, so that what is checked was drawn after a change.
export async function framesAfterNow(page, count = 3) {
  const start = await page.evaluate(() => window.camavgLive.framesDrawn);
  await page.waitForFunction((n) => window.camavgLive.framesDrawn >= n, { timeout: 15000 },
                             start + count);
}

// The element's pixels, from a screenshot: {width, height, at(x, y) → [r, g, b]}; png.data is
// its RGBA bytes, file the PNG itself.
export async function pixelsOf(page, selector) {
  const element = await page.$(selector);
  const file = await element.screenshot({ type: 'png', captureBeyondViewport: false });
  const png = decodePng(file);
  return {
    width: png.width,
    height: png.height,
    at(x, y) {
      const k = 4 * (y * png.width + x);
      return [png.data[k], png.data[k + 1], png.data[k + 2]];
    },
    png,
    file,
  };
}

export function savePng(pixels, file) {
  fs.writeFileSync(file, pixels.file);
}

// An HTTP request with headers of the test's own choosing (node's http sends them as given).
export function request(port, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false },
                             (res) => {
                               const chunks = [];
                               res.on('data', (c) => chunks.push(c));
                               res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                                             body: Buffer.concat(chunks) }));
                             });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('request timed out')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function post(live, what, fields) {
  const body = new URLSearchParams(fields).toString();
  const r = await request(live.port, {
    method: 'POST', path: `/api/${what}`, body,
    headers: { Host: `127.0.0.1:${live.port}`, 'Content-Type': 'application/x-www-form-urlencoded',
               'X-Camavg-Token': live.token || await pageToken(live) },
  });
  return { status: r.status, json: JSON.parse(r.body.toString()) };
}

export async function pageToken(live) {
  const r = await request(live.port, { headers: { Host: `127.0.0.1:${live.port}` },
                                       path: live.token ? `/?token=${live.token}` : '/' });
  return /name="camavg-token" content="([0-9a-f]{32})"/.exec(r.body.toString())[1];
}

export async function state(live) {
  const t = live.token ? `?token=${live.token}` : '';
  const r = await request(live.port, { path: `/state${t}`, headers: { Host: `127.0.0.1:${live.port}` } });
  return JSON.parse(r.body.toString());
}

// Runs camavg as a plain run (synchronously): {status, stdout, stderr}.
export function plainRun(args, { cwd, env = {} } = {}) {
  const r = spawnSync(CAMAVG, args, { cwd, env: { ...process.env, ...env }, encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// --- the simulated camera's default scene, as the README describes it (src/camera/sim/scene.*)

const SPOTS = [
  { row: 240, column: 320, sigma: 12, rate: 88000 },
  { row: 120, column: 160, sigma: 20, rate: 40000 },
  { row: 360, column: 500, sigma: 8, rate: 60000 },
];

// Counts per ms at unit gain, for the 640 x 480 sensor.
export function sceneRate(row, column) {
  let rate = (10000 * (row + column)) / (480 + 640 - 2);
  for (const s of SPOTS) {
    const dr = row - s.row;
    const dc = column - s.column;
    rate += s.rate * Math.exp(-(dr * dr + dc * dc) / (2 * s.sigma * s.sigma));
  }
  return rate;
}

// The frame's mean count at an exposure and gain, where nothing clips.
export function sceneMean(exposureUs, gainDb) {
  const g = 10 ** (gainDb / 20);
  let sum = 0;
  for (let r = 0; r < 480; r += 1) {
    for (let c = 0; c < 640; c += 1) sum += sceneRate(r, c);
  }
  return 100 + ((sum / (640 * 480)) * exposureUs * g) / 1000;
}

// Writes a scenario whose frames are `frames` (arrays of width x height samples), and returns
// its path.
export function frameScenario(dir, width, height, frames, extra = '') {
  const bytes = Buffer.alloc(2 * width * height * frames.length);
  let k = 0;
  for (const f of frames) {
    for (const v of f) {
      bytes.writeUInt16BE(v, k);
      k += 2;
    }
  }
  fs.writeFileSync(path.join(dir, 'frames.raw'), bytes);
  const scenario = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenario,
                   `frame.file = frames.raw\nsensor.width = ${width}\nsensor.height = ${height}\n${extra}`);
  return scenario;
}

// A deterministic pattern of 12-bit samples whose histogram spans orders of magnitude, with
// some pixels at full scale (4095) and some at 0.
export function skewedPattern(width, height, seed = 7) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const out = new Uint16Array(width * height);
  for (let k = 0; k < out.length; k += 1) {
    const u = next();
    out[k] = u < 0.01 ? 4095 : u < 0.015 ? 0 : Math.floor(4094 * next() ** 3);
  }
  return out;
}
