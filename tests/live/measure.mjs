// The live view's performance figures (not a test: scripts/bench-live runs it). For each
// case: the camera's frame rate with no page, with one page in Chromium, and with a client
// that stops reading its event stream; the display's rate measured in the browser; the
// server's CPU (every thread but the camera thread's) in % of one core; and the camera
// thread's hand-over of a frame to the server.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { launchBrowser, openLive, sleep, startLive, state, tempDir } from './lib.mjs';

const SECONDS = Number(process.env.MEASURE_SECONDS || 10);
const TICK = 100;  // clock ticks per second of /proc's times (USER_HZ)

// CPU seconds of the process's threads, the camera thread (the main one) apart.
function cpu(pid) {
  let camera = 0;
  let server = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    } catch {
      continue;  // a thread that ended
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const seconds = (Number(fields[11]) + Number(fields[12])) / TICK;
    if (Number(tid) === pid) camera += seconds;
    else server += seconds;
  }
  return { camera, server };
}

async function cameraRate(live, seconds) {
  const a = await state(live);
  const c0 = a.handovers.count;
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const b = await state(live);
  return { fps: ((b.handovers.count - c0) * 1000) / (Date.now() - t0), handovers: b.handovers };
}

async function measure(name, args, scenarioText) {
  const dir = tempDir();
  const scenario = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenario, scenarioText);
  const live = await startLive(['--camera', 'sim', '--scenario', scenario, ...args]);
  const pid = live.child.pid;
  await sleep(1000);
  const alone = await cameraRate(live, SECONDS / 2);

  const browser = await launchBrowser();
  const page = await openLive(browser, live);
  await sleep(1000);
  const drawn0 = await page.evaluate(() => window.camavgLive.framesDrawn);
  const cpu0 = cpu(pid);
  const t0 = Date.now();
  const watched = await cameraRate(live, SECONDS);
  const elapsed = (Date.now() - t0) / 1000;
  const cpu1 = cpu(pid);
  const drawn1 = await page.evaluate(() => window.camavgLive.framesDrawn);
  const step = await page.evaluate(() => window.camavgLive.frame.step);

  // A client that opens the event stream and a frame request, then never reads.
  const stalled = [];
  for (const target of ['/events', '/frame?after=0']) {
    const s = net.connect(live.port, '127.0.0.1', () => {
      s.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${live.port}\r\n\r\n`);
      s.pause();
    });
    stalled.push(s);
  }
  await sleep(1000);
  const withStalled = await cameraRate(live, SECONDS / 2);
  for (const s of stalled) s.destroy();
  await browser.close();
  await live.stop();
  return {
    case: name,
    step,
    camera_fps_alone: +alone.fps.toFixed(1),
    camera_fps_watched: +watched.fps.toFixed(1),
    camera_fps_with_a_stalled_client: +withStalled.fps.toFixed(1),
    display_fps: +(((drawn1 - drawn0) / elapsed)).toFixed(1),
    server_cpu_percent_of_one_core: +((100 * (cpu1.server - cpu0.server)) / elapsed).toFixed(1),
    camera_thread_cpu_percent: +((100 * (cpu1.camera - cpu0.camera)) / elapsed).toFixed(1),
    handover_mean_us: +withStalled.handovers.mean_us.toFixed(1),
    handover_max_us: +withStalled.handovers.max_us.toFixed(1),
  };
}

const results = [
  await measure('640 x 480 at 30 frames/s', [], 'delay.camera.acquire_image = 33\n'),
  await measure('640 x 480, as fast as the simulator goes', [], ''),
  await measure('2448 x 2048, as fast as the simulator goes', ['--roi', 'full'],
                'sensor.width = 2448\nsensor.height = 2048\n'),
];
console.log(JSON.stringify(results, null, 2));
