// "Average N frames" from the page: the plain run's files, byte for byte, its trace, and what
// stopping the process leaves behind.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  framesAfterNow, launchBrowser, openLive, outputDir, plainRun, request, startLive, state, tempDir,
  waitFor,
} from './lib.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function setControl(page, id, value, shown) {
  await page.$eval(`#${id}`, (e, v) => { e.value = v; }, value);
  await page.click(`#${id}-set`);
  await waitFor(`${id} ${value}`, async () =>
    (await page.$eval(`#${id}-readback`, (e) => e.textContent)).startsWith(`camera: ${shown}`));
}

// Starts an average from the page's form.
async function average(page, frames, { image = 'png', noise = 'none', saturation = 'none' } = {}) {
  await page.$eval('#average-frames', (e, n) => {
    e.value = String(n);
    e.dispatchEvent(new Event('input'));
  }, frames);
  await page.select('#average-image', image);
  await page.select('#average-noise', noise);
  await page.select('#average-saturation', saturation);
  assert.equal(await page.$eval('#average-start', (e) => e.textContent), `Average ${frames} frames`);
  await page.click('#average-start');
}

// The links the page offers for average `id`, once it is stored.
async function links(page, id, count) {
  return waitFor(`average ${id}'s links`, () => page.evaluate((n, k) => {
    const items = document.querySelectorAll('#average-files li');
    if (items.length < n) return null;
    const found = [...items[n - 1].querySelectorAll('a.average-file')];
    return found.length === k ? found.map((a) => ({ kind: a.dataset.kind, name: a.textContent,
                                                    href: a.getAttribute('href') })) : null;
  }, id, count), 30000);
}

async function download(live, href) {
  const r = await request(live.port, { path: href, headers: { Host: `127.0.0.1:${live.port}` } });
  assert.equal(r.status, 200, href);
  return r.body;
}

// A trace's lines from the header `header` to the next header, without call durations.
function traceSection(file, header, occurrence = 1) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  let seen = 0;
  const out = [];
  for (const line of lines) {
    if (line.startsWith('# camavg ')) {
      if (out.length > 0) break;
      if (line === header && ++seen === occurrence) out.push(line);
      continue;
    }
    if (out.length > 0 && line !== '') out.push(line.replace(/ {2}\(\d+\.\d{3} ms\)$/, ''));
  }
  return out;
}

// The bytes of a TIFF or FITS file with every date and time blanked (the run's start), in
// ASCII or in UTF-16 (ImageJ's Info text).
const DATE_ATOMS = ['\\d', '\\d', '\\d', '\\d', '[-:]', '\\d', '\\d', '[-:]', '\\d', '\\d', '[T ]',
                    '\\d', '\\d', ':', '\\d', '\\d', ':', '\\d', '\\d'];
const DATE = new RegExp(DATE_ATOMS.join('\\x00?') + '(?:\\x00?\\.(?:\\x00?\\d)+)?', 'g');
function withoutTimes(bytes) {
  return Buffer.from(bytes.toString('latin1').replace(DATE, (m) => '0'.repeat(m.length)), 'latin1');
}

test('"Average 16 frames" stores the plain run\'s files, byte for byte, and its trace', async () => {
  const out = tempDir();
  const trace = path.join(tempDir(), 'trace');
  const live = await startLive(['--camera', 'sim', '--output-dir', out], { env: { CAMAVG_TRACE: trace } });
  try {
    const page = await openLive(browser, live);
    await setControl(page, 'exposure', '40us', '40 µs');
    await setControl(page, 'gain', '3', '3 dB');
    await average(page, 16, { saturation: 'png' });
    const files = await links(page, 1, 2);
    assert.deepEqual(files.map((f) => [f.kind, f.name]),
                     [['image', 'average-001.png'], ['saturation', 'average-001-saturation.png']]);
    assert.equal(await page.$eval('#average-progress', (e) => `${e.value}/${e.max}`), '16/16');
    const command = await page.$eval('#average-files li .hint', (e) => e.textContent);
    assert.equal(command, 'the same as: camavg --camera sim --exposure 40us --gain 3 -n 16 ' +
                          '-o average-001.png --saturation average-001-saturation.png');

    // The plain run the page names, in a folder of its own.
    const reference = tempDir();
    const plainTrace = path.join(reference, 'trace');
    const plain = plainRun(command.replace('the same as: camavg ', '').split(' '),
                           { cwd: reference, env: { CAMAVG_TRACE: plainTrace } });
    assert.equal(plain.status, 0, plain.stderr);
    for (const f of files) {
      const stored = fs.readFileSync(path.join(out, f.name));
      assert.ok((await download(live, f.href)).equals(stored), `${f.name} as the link sends it`);
      assert.ok(stored.equals(fs.readFileSync(path.join(reference, f.name))),
                `${f.name} is the plain run's`);
    }
    assert.deepEqual(fs.readdirSync(out).sort(), files.map((f) => f.name).sort());
    assert.match(live.stdout, /N_frames_to_grab = 16\n/);
    assert.ok(live.stdout.includes(plain.stdout), 'the plain run\'s lines on standard output');

    // The average's part of the live trace is the plain run's trace, call for call.
    const header = fs.readFileSync(plainTrace, 'utf8').split('\n')[0];
    assert.match(header, /^# camavg \S+, camera sim$/);
    assert.deepEqual(traceSection(trace, header), traceSection(plainTrace, header));
    assert.equal(traceSection(trace, `${header}, live`, 2)[0], `${header}, live`,
                 'the live view set up again after the average');

    // The README's picture of the page: the live view again, the cursor on the brightest
    // spot, which is at full scale at this exposure and gain.
    await framesAfterNow(page);
    const view = await page.evaluate(() => ({ ...window.camavgLive.view }));
    const box = await (await page.$('#frame')).boundingBox();
    await page.mouse.move(box.x + (322 - view.ox) * view.zoom, box.y + (241 - view.oy) * view.zoom);
    await framesAfterNow(page);
    await page.screenshot({ path: path.join(outputDir(), 'live-view.png'), captureBeyondViewport: false });
  } finally {
    await live.stop();
  }
});

test('an average as TIFF with noise as FITS and saturation as TIFF: the plain run\'s files', async () => {
  const out = tempDir();
  const live = await startLive(['--camera', 'sim', '--exposure', '25us', '--output-dir', out]);
  try {
    const page = await openLive(browser, live);
    await average(page, 8, { image: 'tiff', noise: 'fits', saturation: 'tiff' });
    const files = await links(page, 1, 3);
    assert.deepEqual(files.map((f) => f.name),
                     ['average-001.tif', 'average-001-noise.fits', 'average-001-saturation.tif']);
    const reference = tempDir();
    const plain = plainRun(['--camera', 'sim', '--exposure', '25us', '-n', '8', '-o', 'a.tif',
                            '--noise', 'n.fits', '--saturation', 's.tif'], { cwd: reference });
    assert.equal(plain.status, 0, plain.stderr);
    for (const [mine, theirs] of [[0, 'a.tif'], [1, 'n.fits'], [2, 's.tif']]) {
      const stored = fs.readFileSync(path.join(out, files[mine].name));
      assert.ok((await download(live, files[mine].href)).equals(stored));
      assert.ok(withoutTimes(stored).equals(withoutTimes(fs.readFileSync(path.join(reference, theirs)))),
                `${files[mine].name} is the plain run's but for the time it was taken`);
    }
    // A second average takes the next number.
    await average(page, 2);
    assert.deepEqual((await links(page, 2, 1)).map((f) => f.name), ['average-002.png']);
  } finally {
    await live.stop();
  }
});

test('Ctrl-C during an average stores nothing, stops the camera and the server', async () => {
  const dir = tempDir();
  const out = tempDir();
  const trace = path.join(dir, 'trace');
  const scenario = path.join(dir, 'slow.txt');
  fs.writeFileSync(scenario, 'delay.camera.acquire_image = 20\n');
  const live = await startLive(['--camera', 'sim', '--scenario', scenario, '--output-dir', out],
                               { env: { CAMAVG_TRACE: trace } });
  const page = await openLive(browser, live);
  await average(page, 500, { saturation: 'png' });
  await waitFor('the average under way', async () => (await state(live)).averages.done >= 5);
  const { code } = await live.stop('SIGINT');
  assert.equal(code, 130);
  assert.deepEqual(fs.readdirSync(out), [], 'no file, finished or not');
  assert.doesNotMatch(live.stdout, /maximum value of pixels/);
  const calls = fs.readFileSync(trace, 'utf8').trim().split('\n').filter((l) => !l.startsWith('#'));
  assert.match(calls.at(-1), /^camera\.stop_acquisition\(\) = 0/);
  const count = (re) => calls.filter((l) => re.test(l)).length;
  assert.equal(count(/^camera\.start_acquisition/), count(/^camera\.stop_acquisition/));
  assert.match(live.stderr, /camavg: interrupted; nothing was stored/);
  await page.close();
});

test('stopping the live view (SIGTERM) with pages open stops the camera and writes nothing', async () => {
  const out = tempDir();
  const trace = path.join(tempDir(), 'trace');
  const live = await startLive(['--camera', 'sim', '--output-dir', out], { env: { CAMAVG_TRACE: trace } });
  const pages = [await openLive(browser, live), await openLive(browser, live)];
  const { code } = await live.stop('SIGTERM');
  assert.equal(code, 130);
  assert.deepEqual(fs.readdirSync(out), []);
  const calls = fs.readFileSync(trace, 'utf8').trim().split('\n');
  assert.match(calls.at(-1), /^camera\.stop_acquisition\(\) = 0/);
  assert.match(live.stderr, /interrupted; the camera and the server are stopped/);
  for (const page of pages) {
    await waitFor('the page to see it', async () =>
      ['stopped', 'disconnected'].includes(await page.$eval('#phase', (e) => e.textContent)));
    await page.close();
  }
});
