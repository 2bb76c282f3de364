// The live view of a GigE Vision camera: Debian's arv-fake-gv-camera-0.8 on loopback, inside
// the network namespace this test runs in (tests/live/private-network), the browser too.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import {
  framesAfterNow, launchBrowser, openLive, pixelsOf, sleep, startLive, waitFor,
} from './lib.mjs';

let browser;
let simulator;
before(async () => {
  // Only ever inside the private namespace (unshare --net, loopback only): run directly on the
  // machine, the simulator and camavg's camera search would reach its own interfaces.
  const others = Object.keys(os.networkInterfaces()).filter((name) => name !== 'lo');
  assert.deepEqual(others, [], 'run through tests/live/private-network: loopback only');
  simulator = spawn(process.env.ARV_FAKE_GV_CAMERA || 'arv-fake-gv-camera-0.8', ['-i', '127.0.0.1'],
                    { stdio: 'ignore' });
  await sleep(500);
  assert.equal(simulator.exitCode, null, 'arv-fake-gv-camera-0.8 (Debian\'s aravis-tools) started');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  simulator?.kill('SIGTERM');
});

// The fake camera's documented Mono16 ramp for frame `id`, at gain 0 (tests/support/
// fake_camera_pattern.h).
function fakeRamp(x, y, id, exposureUs) {
  const scale = 1 + Math.log10(exposureUs / 10000);
  const v = ((256 * x + 256 * id + 256 * y) % 65535) * scale;
  return Math.trunc(Math.min(65535, Math.max(0, v)));
}

// The id of the frame whose ramp these samples are, checked sample for sample. Off 10 ms the
// scale is a logarithm, which the camera's C library and JavaScript may round one ulp apart:
// a product that lands that close to a whole number may then truncate one count lower.
function checkRamp(frame, exposureUs) {
  const slack = exposureUs === 10000 ? 0 : 1;
  const at = (x, y) => frame.samples[y * frame.outWidth + x];
  let id = -1;
  for (let k = 0; k < 65535 && id < 0; k += 1) {
    const near = (x, y) => Math.abs(fakeRamp(x, y, k, exposureUs) - at(x, y)) <= slack;
    if (near(0, 0) && near(1, 0) && near(0, 3) && near(7, 2)) id = k;
  }
  assert.ok(id >= 0, 'the samples are the fake camera\'s ramp');
  for (let y = 0; y < frame.outHeight; y += 1) {
    for (let x = 0; x < frame.outWidth; x += 1) {
      assert.ok(Math.abs(at(x, y) - fakeRamp(x, y, id, exposureUs)) <= slack,
                `sample (${x}, ${y}) of frame ${id}: ${at(x, y)}, the ramp's ${fakeRamp(x, y, id, exposureUs)}`);
    }
  }
  return id;
}

async function pausedFrame(page) {
  await page.click('#pause');
  await sleep(200);
  return page.evaluate(() => {
    const f = window.camavgLive.frame;
    return { ...f, samples: Array.from(f.samples), histogram: null };
  });
}

test('the page shows a GigE Vision camera\'s samples and sets its exposure', async () => {
  const live = await startLive(['--camera', 'genicam:127.0.0.1', '--exposure', '10ms']);
  try {
    const page = await openLive(browser, live);
    const camera = await page.$eval('#camera', (e) => e.textContent);
    assert.match(camera, /Aravis/);
    assert.match(camera, /640 × 480 \+ \d+ \+ \d+ · 16-bit/);
    await page.$eval('#auto', (e) => { if (e.checked) e.click(); });
    for (const [id, v] of [['#black', 0], ['#white', 65535]]) {
      await page.$eval(id, (e, value) => {
        e.value = String(value);
        e.dispatchEvent(new Event('input'));
      }, v);
    }
    await page.click('#one');
    await framesAfterNow(page);
    const frame = await pausedFrame(page);
    assert.equal(frame.step, 1);
    checkRamp(frame, 10000);
    // The screenshot of the paused frame: each sample stretched from 0 to 65535.
    const view = await page.evaluate(() => ({ ...window.camavgLive.view }));
    const pixels = await pixelsOf(page, '#frame');
    let checked = 0;
    for (let y = 0; y < pixels.height; y += 1) {
      for (let x = 0; x < pixels.width; x += 1) {
        const [c, r] = [x + view.ox, y + view.oy];
        if (c < 0 || r < 0 || c >= 640 || r >= 480) continue;
        const g = Math.round((255 * frame.samples[r * 640 + c]) / 65535);
        assert.deepEqual(pixels.at(x, y), [g, g, g], `pixel (${c}, ${r})`);
        checked += 1;
      }
    }
    assert.equal(checked, 640 * 480);
    await page.click('#pause');

    // 5 ms: the camera reads it back and the ramp is scaled by 1 + log10(5 ms / 10 ms).
    await page.$eval('#exposure', (e) => { e.value = '5ms'; });
    await page.click('#exposure-set');
    await waitFor('the exposure read back', async () =>
      (await page.$eval('#exposure-readback', (e) => e.textContent)).startsWith('camera: 5 ms'));
    const s0 = await page.evaluate(() => window.camavgLive.frame.sequence);
    await page.waitForFunction((s) => window.camavgLive.frame.sequence > s + 3, { timeout: 15000 }, s0);
    checkRamp(await pausedFrame(page), 5000);
    await page.click('#pause');

    // Beyond what the camera takes: refused, and the camera keeps 5 ms.
    await page.$eval('#exposure', (e) => { e.value = '100s'; });
    await page.click('#exposure-set');
    await waitFor('the refusal', async () =>
      /^refused: the camera refused shutter\.set_exposure_us\(100000000\)/.test(
        await page.$eval('#exposure-refused', (e) => e.textContent)));
    assert.match(await page.$eval('#exposure-readback', (e) => e.textContent), /^camera: 5 ms/);
    assert.deepEqual(page.problems, []);
  } finally {
    await live.stop();
  }
});
