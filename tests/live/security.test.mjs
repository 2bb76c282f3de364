// Who may use the live view: Host and Origin, the access token, other sites' pages in a real
// browser, and the bounds on requests and connections.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  launchBrowser, openLive, pageToken, plainRun, request, sleep, startLive, state, tempDir,
  waitFor,
} from './lib.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const form = 'application/x-www-form-urlencoded';

test('what camavg live refuses, it refuses before the camera is touched (exit status 2)', async () => {
  const taken = http.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const busy = taken.address().port;
  try {
    const dir = tempDir();
    const trace = path.join(dir, 'trace');
    for (const [args, says] of [
      [['--listen', 'lab-pc:8765'], /invalid value 'lab-pc:8765' for --listen/],
      [['--listen', `127.0.0.1:${busy}`], new RegExp(`cannot listen on 127\\.0\\.0\\.1:${busy}: Address already in use`)],
      [['--output-dir', path.join(dir, 'missing')], /--output-dir '.*missing' is not a folder/],
      [['--camera', 'nosuch'], /unknown camera 'nosuch'/],
      [['--camera', 'sim', '--exposure', '5'], /invalid value '5' for --exposure/],
      [['--camera', 'sim', '-n', '16'], /unknown option '-n' for live/],
    ]) {
      const r = plainRun(['live', ...args], { cwd: dir, env: { CAMAVG_TRACE: trace } });
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, says);
      assert.equal(r.stdout, '', 'no address printed');
      assert.ok(!fs.existsSync(trace), 'the camera untouched');
    }
    // A trace that would overwrite the scenario.
    fs.writeFileSync(path.join(dir, 'scenario'), 'frame.value = 7\n');
    const r = plainRun(['live', '--camera', 'sim', '--scenario', 'scenario'],
                       { cwd: dir, env: { CAMAVG_TRACE: 'scenario' } });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /the trace file 'scenario' \(CAMAVG_TRACE\) is the .*scenario/);
    assert.equal(fs.readFileSync(path.join(dir, 'scenario'), 'utf8'), 'frame.value = 7\n');
    const help = plainRun(['live', '--help']);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^usage: camavg live /);
  } finally {
    taken.close();
  }
});

test('on loopback: the Host and Origin a request names, and the token for controls', async () => {
  const live = await startLive(['--camera', 'sim', '--allow-host', 'Lab-PC.example']);
  try {
    const token = await pageToken(live);
    const own = `127.0.0.1:${live.port}`;
    const cases = [
      // [what, request, status or statuses]
      ['the page', { headers: { Host: own } }, 200],
      ['the page through a tunnel\'s port', { headers: { Host: 'localhost:9999' } }, 200],
      ['the page by IPv6 loopback', { headers: { Host: `[::1]:${live.port}` } }, 200],
      ['a name given by --allow-host', { headers: { Host: `lab-pc.example:${live.port}` } }, 200],
      ['another site\'s name (DNS rebinding)', { headers: { Host: `evil.example:${live.port}` } }, 403],
      ['an address beyond loopback', { headers: { Host: `192.0.2.7:${live.port}` } }, 403],
      ['the state from the page itself', { path: '/state', headers: { Host: own, Origin: `http://${own}` } }, 200],
      ['the state from another origin', { path: '/state', headers: { Host: own, Origin: 'http://evil.example' } }, 403],
      ['the state from another port', { path: '/state', headers: { Host: own, Origin: 'http://127.0.0.1:1' } }, 403],
      ['the state from a null origin', { path: '/state', headers: { Host: own, Origin: 'null' } }, 403],
      ['a frame asked for by another site', { path: '/frame', headers: { Host: own, 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'no-cors' } }, 403],
      ['a link from another site to the page', { headers: { Host: own, 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'navigate' } }, 200],
      ['a control without the token', { method: 'POST', path: '/api/exposure', body: 'value=30us', headers: { Host: own, 'Content-Type': form } }, 403],
      ['a control with another token', { method: 'POST', path: '/api/exposure', body: 'value=30us', headers: { Host: own, 'Content-Type': form, 'X-Camavg-Token': '0'.repeat(32) } }, 403],
      ['a control in plain text', { method: 'POST', path: '/api/exposure', body: 'value=30us', headers: { Host: own, 'Content-Type': 'text/plain', 'X-Camavg-Token': token } }, 415],
      ['a control from another origin', { method: 'POST', path: '/api/exposure', body: 'value=30us', headers: { Host: own, Origin: 'http://evil.example', 'Content-Type': form, 'X-Camavg-Token': token } }, 403],
      ['a control with the token', { method: 'POST', path: '/api/exposure', body: 'value=30us', headers: { Host: own, 'Content-Type': form, 'X-Camavg-Token': token } }, 200],
      ['another method', { method: 'PUT', path: '/', headers: { Host: own } }, 405],
      ['a path that climbs out', { path: '/average/1/../../../../etc/passwd', headers: { Host: own } }, 404],
      ['an average that was never taken', { path: '/average/1/image', headers: { Host: own } }, 404],
      ['a body beyond the bound', { method: 'POST', path: '/api/exposure', body: 'value=' + 'x'.repeat(100000), headers: { Host: own, 'Content-Type': form, 'X-Camavg-Token': token } }, [400, 413]],
    ];
    for (const [what, r, status] of cases) {
      const answer = await request(live.port, r);
      assert.ok([status].flat().includes(answer.status), `${what}: ${answer.status} ${answer.body}`);
    }
    assert.equal((await state(live)).exposure.us, 30, 'only the control with the token was taken');
    // HTTP/1.0 without a Host header.
    const bare = await new Promise((resolve) => {
      let answer = '';
      const s = net.connect(live.port, '127.0.0.1', () => s.write('GET / HTTP/1.0\r\n\r\n'));
      s.on('data', (d) => { answer += d; });
      s.on('close', () => resolve(answer));
    });
    assert.match(bare, /^HTTP\/1\.1 403 /, 'no Host at all');
  } finally {
    await live.stop();
  }
});

test('beyond loopback: the printed token is needed for everything but the script and style', async () => {
  // 0.0.0.0 inside this test's own network namespace, which has only loopback.
  const live = await startLive(['--camera', 'sim', '--listen', '0.0.0.0:0']);
  try {
    assert.match(live.url, /^http:\/\/[^/]+:\d+\/\?token=[0-9a-f]{32}$/);
    const host = { Host: `127.0.0.1:${live.port}` };
    for (const path of ['/', '/state', '/events', '/frame', '/average/1/image']) {
      assert.equal((await request(live.port, { path, headers: host })).status, 403, path);
      assert.equal((await request(live.port, { path: `${path}?token=${'f'.repeat(32)}`, headers: host })).status,
                   403, `${path} with another token`);
    }
    for (const path of ['/live.js', '/live.css']) {
      assert.equal((await request(live.port, { path, headers: host })).status, 200, path);
    }
    assert.equal((await request(live.port, { path: `/state?token=${live.token}`, headers: host })).status, 200);
    // An address literal names no other site: the lab's address of the machine is taken.
    assert.equal((await request(live.port, { path: `/?token=${live.token}`,
                                             headers: { Host: `198.51.100.20:${live.port}` } })).status, 200);
    assert.equal((await request(live.port, { path: `/?token=${live.token}`,
                                             headers: { Host: `evil.example:${live.port}` } })).status, 403);

    // The page opened by its printed address works: frames and controls.
    const page = await openLive(browser, live);
    await page.$eval('#exposure', (e) => { e.value = '35us'; });
    await page.click('#exposure-set');
    await waitFor('the exposure', async () =>
      (await page.$eval('#exposure-readback', (e) => e.textContent)).startsWith('camera: 35 µs'));
    await page.close();
  } finally {
    await live.stop();
  }
});

test('another site\'s page in the browser can neither read the frames nor set the camera', async () => {
  const live = await startLive(['--camera', 'sim']);
  // The other site: a page on another port of loopback.
  const target = `http://127.0.0.1:${live.port}`;
  const evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>
      window.results = {};
      const note = (k, p) => p.then((r) => { window.results[k] = 'read ' + r.status; },
                                    (e) => { window.results[k] = 'failed'; });
      note('frame', fetch('${target}/frame?after=0'));
      note('page', fetch('${target}/'));
      note('state', fetch('${target}/state'));
      note('post', fetch('${target}/api/exposure', { method: 'POST', mode: 'no-cors',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'value=999us' })
        .then(() => ({ status: 'opaque' })));
      const events = new EventSource('${target}/events');
      events.onmessage = () => { window.results.events = 'read'; };
      events.addEventListener('state', () => { window.results.events = 'read'; });
      events.onerror = () => { window.results.events = window.results.events || 'failed'; };
    </script>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${evil.address().port}/`);
    const results = await waitFor('the other site\'s attempts', () => page.evaluate(() =>
      Object.keys(window.results).length === 5 ? window.results : null));
    assert.deepEqual(results, { frame: 'failed', page: 'failed', state: 'failed', post: 'read opaque',
                                events: 'failed' });
    await sleep(300);
    const s = await state(live);
    assert.equal(s.exposure.us, 20, 'the exposure is the command line\'s');
    await page.close();
  } finally {
    evil.close();
    await live.stop();
  }
});

test('connections and requests are bounded: idle sockets, huge headers, many event streams', async () => {
  const live = await startLive(['--camera', 'sim']);
  const own = { Host: `127.0.0.1:${live.port}` };
  const threads = () => fs.readdirSync(`/proc/${live.child.pid}/task`).length;
  const sockets = [];
  try {
    assert.equal((await request(live.port, { path: '/state', headers: own })).status, 200);
    const before = threads();
    // A hundred connections that send nothing: the workers and the queue are fixed, the rest
    // wait in the kernel's backlog.
    for (let k = 0; k < 100; k += 1) {
      const s = net.connect(live.port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    await sleep(500);
    assert.equal(threads(), before, 'no thread per connection');
    for (const s of sockets) s.destroy();
    sockets.length = 0;
    // The server serves again once they are gone (each idle one is dropped after its time-out).
    assert.equal((await request(live.port, { path: '/state', headers: own })).status, 200);

    // Headers beyond the request's bound (64 KiB) are not read: a bad request, or the end of
    // the connection.
    const huge = {};
    for (let k = 0; k < 100; k += 1) huge[`X-Filler-${k}`] = 'y'.repeat(2000);
    const refused = await request(live.port, { path: '/state', headers: { ...own, ...huge } })
      .then((r) => r.status, () => 'closed');
    assert.ok(refused === 400 || refused === 'closed', `headers of 200 kB: ${refused}`);
    const fine = {};
    for (let k = 0; k < 20; k += 1) fine[`X-Filler-${k}`] = 'y'.repeat(2000);
    assert.equal((await request(live.port, { path: '/state', headers: { ...own, ...fine } })).status, 200,
                 'headers of 40 kB');
    assert.equal((await request(live.port, { path: '/state', headers: own })).status, 200);

    // Event streams: eight pages at once, the ninth refused.
    const streams = [];
    for (let k = 0; k < 9; k += 1) {
      streams.push(await new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port: live.port, path: '/events', headers: own, agent: false },
                             (res) => resolve({ req, status: res.statusCode }));
        req.on('error', reject);
      }));
    }
    assert.deepEqual(streams.map((s) => s.status), [200, 200, 200, 200, 200, 200, 200, 200, 503]);
    for (const s of streams) s.req.destroy();
  } finally {
    for (const s of sockets) s.destroy();
    await live.stop();
  }
});
