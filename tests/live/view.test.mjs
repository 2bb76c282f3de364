// The live view in Debian's Chromium against the simulated camera: what the page draws, read
// back from screenshots, against the scene's model and frames of known samples.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  framesAfterNow, frameScenario, launchBrowser, openLive, outputDir, pixelsOf, sceneMean,
  sceneRate, savePng, skewedPattern, startLive, tempDir, waitFor,
} from './lib.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Where frame pixel (column, row) is drawn on the canvas, from the page's view.
async function viewOf(page) {
  return page.evaluate(() => ({ ...window.camavgLive.view }));
}

function expectedGrey(v, black, white) {
  return Math.min(255, Math.max(0, Math.round((255 * (v - black)) / Math.max(1, white - black))));
}

async function setPoints(page, black, white) {
  await page.$eval('#auto', (e) => { if (e.checked) e.click(); });
  for (const [id, v] of [['#black', black], ['#white', white]]) {
    await page.$eval(id, (e, value) => {
      e.value = String(value);
      e.dispatchEvent(new Event('input'));
    }, v);
  }
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

// Every pixel of the frame drawn at 1:1 within the canvas, against the samples.
function checkStretch(pixels, view, samples, width, height, black, white, fullScale) {
  let checked = 0;
  for (let y = 0; y < pixels.height; y += 1) {
    for (let x = 0; x < pixels.width; x += 1) {
      const column = x + view.ox;
      const row = y + view.oy;
      if (column < 0 || row < 0 || column >= width || row >= height) continue;
      const v = samples[row * width + column];
      const want = v >= fullScale ? [255, 0, 0] : Array(3).fill(expectedGrey(v, black, white));
      assert.deepEqual(pixels.at(x, y), want, `pixel (${column}, ${row}), sample ${v}`);
      checked += 1;
    }
  }
  return checked;
}

test('the page shows the simulated scene, each pixel stretched between the points set', async () => {
  const live = await startLive(['--camera', 'sim']);
  try {
    const page = await openLive(browser, live);
    await setPoints(page, 100, 2100);
    await page.click('#one');
    await framesAfterNow(page);
    const view = await viewOf(page);
    assert.equal(view.zoom, 1);
    const pixels = await pixelsOf(page, '#frame');
    savePng(pixels, path.join(outputDir(), 'live-scene.png'));
    // Patches on the three spots, the gradient and the corners: the mean grey of 7 x 7 pixels
    // against the scene's model at 20 us (the default shutter), within 3 grey levels (about
    // four standard deviations of one frame's noise).
    for (const [r0, c0] of [[240, 320], [120, 160], [360, 500], [10, 10], [470, 630], [300, 60]]) {
      let drawn = 0;
      let model = 0;
      for (let r = r0 - 3; r <= r0 + 3; r += 1) {
        for (let c = c0 - 3; c <= c0 + 3; c += 1) {
          const [red, green, blue] = pixels.at(c - view.ox, r - view.oy);
          assert.ok(red === green && green === blue, `grey at (${c}, ${r})`);
          drawn += red;
          model += (255 * (100 + sceneRate(r, c) * 0.02 - 100)) / 2000;
        }
      }
      assert.ok(Math.abs(drawn / 49 - model / 49) < 3,
                `patch at (${c0}, ${r0}): drawn ${drawn / 49}, model ${model / 49}`);
    }
    // The cursor names the pixel under it and its raw sample.
    await page.mouse.move(0, 0);
    const box = await (await page.$('#frame')).boundingBox();
    await page.mouse.move(box.x + 320 - view.ox + 0.5, box.y + 240 - view.oy + 0.5);
    const cursor = await text(page, '#cursor');
    const m = /^row 240, column 320: (\d+)$/.exec(cursor);
    assert.ok(m, cursor);
    const expected = 100 + sceneRate(240, 320) * 0.02;
    assert.ok(Math.abs(Number(m[1]) - expected) < 5 * Math.sqrt(expected), cursor);
    assert.deepEqual(page.problems, []);
  } finally {
    await live.stop();
  }
});

test('frames of known samples: the stretch, full scale in red, the histogram and the figures', async () => {
  const dir = tempDir();
  const samples = skewedPattern(640, 480);
  const live = await startLive(['--camera', 'sim', '--scenario', frameScenario(dir, 640, 480, [samples])]);
  try {
    const page = await openLive(browser, live);
    await page.click('#one');
    // Points of the test's choosing, then the automatic ones the page shows.
    for (const manual of [true, false]) {
      if (manual) {
        await setPoints(page, 300, 3000);
      } else {
        await page.$eval('#auto', (e) => { if (!e.checked) e.click(); });
      }
      await framesAfterNow(page);
      const black = Number(await page.$eval('#black', (e) => e.value));
      const white = Number(await page.$eval('#white', (e) => e.value));
      if (manual) assert.deepEqual([black, white], [300, 3000]);
      assert.ok(black < white);
      const checked = checkStretch(await pixelsOf(page, '#frame'), await viewOf(page), samples,
                                   640, 480, black, white, 4095);
      assert.equal(checked, 640 * 480, 'the whole frame is in view at 1:1');
    }

    // The histogram: log counts per column of 8 values (4096 over 512 columns), the tallest
    // 128 pixels; full scale's column is the red line.
    const columns = new Array(512).fill(0);
    for (const v of samples) columns[Math.floor(v / 8)] += 1;
    const top = Math.log10(1 + Math.max(...columns));
    const histogram = await pixelsOf(page, '#histogram');
    assert.equal(histogram.width, 512);
    for (let c = 0; c < 511; c += 1) {
      let bar = 0;
      while (bar < 128 && histogram.at(c, 127 - bar).join() === '204,204,204') bar += 1;
      const want = columns[c] === 0 ? 0 : Math.round((128 * Math.log10(1 + columns[c])) / top);
      assert.ok(Math.abs(bar - want) <= 1, `column ${c}: bar ${bar}, ${columns[c]} samples (${want})`);
    }
    for (let y = 0; y < 128; y += 1) assert.deepEqual(histogram.at(511, y), [255, 0, 0]);

    const saturated = samples.filter((v) => v >= 4095).length;
    const mean = samples.reduce((a, v) => a + v, 0) / samples.length;
    await waitFor('the figures', async () => (await text(page, '#mean')) !== '–');
    assert.equal(await text(page, '#mean'), mean.toFixed(2));
    assert.equal(await text(page, '#maximum'), '4095 (full scale)');
    assert.match(await text(page, '#saturated'), new RegExp(`^${saturated} \\(`));
    // The cursor on a full-scale pixel.
    const k = samples.indexOf(4095);
    const view = await viewOf(page);
    const box = await (await page.$('#frame')).boundingBox();
    await page.mouse.move(box.x + (k % 640) - view.ox + 0.5, box.y + Math.floor(k / 640) - view.oy + 0.5);
    assert.equal(await text(page, '#cursor'),
                 `row ${Math.floor(k / 640)}, column ${k % 640}: 4095 (full scale)`);
  } finally {
    await live.stop();
  }
});

test('a large frame is sent downsampled to fit, every pixel at 1:1, and panned', async () => {
  const dir = tempDir();
  const [width, height] = [2448, 2048];
  const samples = new Uint16Array(width * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) samples[y * width + x] = (3 * x + 5 * y) % 4096;
  }
  const live = await startLive(['--camera', 'sim', '--roi', 'full',
                                '--scenario', frameScenario(dir, width, height, [samples])]);
  try {
    const page = await openLive(browser, live);
    await setPoints(page, 0, 4095);
    await framesAfterNow(page);
    const fitted = await page.evaluate(() => window.camavgLive.frame.step);
    assert.ok(fitted >= 2, `the fitted view samples every ${fitted}th pixel`);
    assert.match(await text(page, '#sampling'), new RegExp(`1 of every ${fitted} × ${fitted}`));
    await page.click('#one');
    await framesAfterNow(page);
    assert.equal(await text(page, '#sampling'), 'every pixel shown');
    const pixels = await pixelsOf(page, '#frame');
    assert.equal(checkStretch(pixels, await viewOf(page), samples, width, height, 0, 4095, 4095),
                 pixels.width * pixels.height);
    // Dragging moves the frame with the pointer, pixel for pixel.
    const before = await viewOf(page);
    const box = await (await page.$('#frame')).boundingBox();
    await page.mouse.move(box.x + 400, box.y + 400);
    await page.mouse.down();
    await page.mouse.move(box.x + 300, box.y + 350, { steps: 5 });
    await page.mouse.up();
    await framesAfterNow(page);
    const moved = await viewOf(page);
    assert.deepEqual([moved.ox - before.ox, moved.oy - before.oy], [100, 50]);
    assert.ok(checkStretch(await pixelsOf(page, '#frame'), moved, samples, width, height, 0, 4095, 4095) > 0);
  } finally {
    await live.stop();
  }
});

test('exposure and gain set the camera: the read-back, the mean the scene model gives, refusals', async () => {
  const live = await startLive(['--camera', 'sim']);
  try {
    const page = await openLive(browser, live);
    const set = async (input, value) => {
      await page.$eval(input, (e, v) => { e.value = v; }, value);
      await page.click(`${input}-set`);
    };
    // The mean of frames taken after the change, against the model.
    const meanAfterChange = async () => {
      const s0 = await page.evaluate(() => window.camavgLive.figures.sequence);
      await page.waitForFunction((s) => window.camavgLive.figures.sequence > s + 10, {}, s0);
      return page.evaluate(() => window.camavgLive.figures.mean);
    };
    for (const [exposure, shown, us, gain, db] of [
      ['20us', '20 µs', 20, '0', 0],
      ['0.04ms', '40 µs', 40, '0dB', 0],
      ['15us', '15 µs', 15, '6', 6],
    ]) {
      await set('#exposure', exposure);
      await set('#gain', gain);
      await waitFor(`exposure ${exposure}`, async () =>
        (await text(page, '#exposure-readback')).startsWith(`camera: ${shown}`) &&
        (await text(page, '#gain-readback')) === `camera: ${db} dB`);
      const mean = await meanAfterChange();
      assert.ok(Math.abs(mean - sceneMean(us, db)) < 0.3,
                `${exposure}, ${gain} dB: mean ${mean}, the model's ${sceneMean(us, db)}`);
    }
    assert.equal(await text(page, '#exposure-refused'), '');
    // Refused: beyond the camera's range (the camera's refusal), and no time at all.
    for (const [value, reason] of [['100s', /refused: the camera refused shutter\.set_exposure_us\(100000000\): -3 \(invalid value\); the camera takes 1 \.\.\. 65000000 us/],
                                   ['fast', /refused: invalid value 'fast' for --exposure/]]) {
      await set('#exposure', value);
      await waitFor(`the refusal of ${value}`, async () => reason.test(await text(page, '#exposure-refused')));
      assert.match(await text(page, '#exposure-readback'), /^camera: 15 µs/);
    }
    await set('#gain', '200');
    await waitFor('the refused gain', async () =>
      /refused: the camera refused gain\.set_gain_db\(200\): -3/.test(await text(page, '#gain-refused')));
    assert.equal(await text(page, '#gain-readback'), 'camera: 6 dB');
    assert.ok(Math.abs(await meanAfterChange() - sceneMean(15, 6)) < 0.3);
  } finally {
    await live.stop();
  }
});

test('a second browser gets the same view and sees the other one\'s settings', async () => {
  const dir = tempDir();
  const samples = skewedPattern(640, 480, 11);
  const live = await startLive(['--camera', 'sim', '--scenario', frameScenario(dir, 640, 480, [samples])]);
  const other = await browser.createBrowserContext();
  try {
    const first = await openLive(browser, live);
    const second = await openLive(other, live);
    await framesAfterNow(first);
    await framesAfterNow(second);
    const a = await pixelsOf(first, '#frame');
    const b = await pixelsOf(second, '#frame');
    assert.ok(a.png.data.equals(b.png.data), 'both pages draw the same pixels');
    await first.$eval('#exposure', (e) => { e.value = '30us'; });
    await first.click('#exposure-set');
    await waitFor('the second page\'s read-back',
                  async () => (await text(second, '#exposure-readback')).startsWith('camera: 30 µs'));
  } finally {
    await other.close();
    await live.stop();
  }
});

test('frames that time out are counted, and a camera that stops sending is shown as such', async () => {
  const dir = tempDir();
  const scenario = path.join(dir, 'timeouts.txt');
  fs.writeFileSync(scenario, 'status.camera.acquire_image.3 = -16\nstatus.camera.acquire_image.5 = -16\n');
  const live = await startLive(['--camera', 'sim', '--scenario', scenario]);
  try {
    const page = await openLive(browser, live);
    await waitFor('the figures', async () => (await text(page, '#lost')) === '0 · 2');
    await waitFor('the camera\'s rate', async () => /^\d+\.\d frames\/s$/.test(await text(page, '#fps')));
    assert.equal(await text(page, '#lost'), '0 · 2');
    assert.equal(await text(page, '#phase'), 'live');
  } finally {
    await live.stop();
  }
  fs.writeFileSync(scenario, 'status.camera.acquire_image = -16\n');
  const silent = await startLive(['--camera', 'sim', '--scenario', scenario]);
  try {
    const page = await browser.newPage();
    await page.goto(silent.pageUrl);
    await waitFor('the stall shown', async () =>
      (await text(page, '#phase')) === 'waiting' &&
      (await text(page, '#message')) ===
        'the camera answers but sent no frame for 5 frame deadlines in a row; trying again');
    await page.close();
  } finally {
    const { code } = await silent.stop();
    assert.equal(code, 130);
  }
});
