// camavg live: draws the camera's raw samples, stretched between black and white points, with
// its histogram and figures, and sends the controls. Frames come from /frame as raw 16-bit
// samples (the part of the frame in view, every step-th sample when zoomed out), asked for
// one at a time after each is drawn, so a slow page gets the newest frame and never a queue;
// state and figures come over Server-Sent Events from /events.
'use strict';

(() => {
  const token = document.querySelector('meta[name="camavg-token"]').content;
  const $ = (id) => document.getElementById(id);
  const canvas = $('frame');
  const context = canvas.getContext('2d', { alpha: false });
  const histogramCanvas = $('histogram');
  const histogramContext = histogramCanvas.getContext('2d', { alpha: false });
  const offscreen = document.createElement('canvas');
  const offscreenContext = offscreen.getContext('2d');
  let image = null;
  let image32 = null;

  // What the page shows, for a person and for scripts that look at the page (the tests).
  const live = {
    status: null,
    figures: null,
    frame: null,
    view: { zoom: 1, ox: 0, oy: 0, fit: true },
    black: 0,
    white: 4095,
    auto: true,
    fullScale: 4095,
    displayFps: 0,
    framesDrawn: 0,
    paused: false,
  };
  window.camavgLive = live;

  const withToken = (url) =>
    url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const nextPaint = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

  // --- sizes ---------------------------------------------------------------------------

  // Sizes the canvases to the window, in device pixels; a canvas whose size changes is
  // cleared, so both are drawn again at once.
  function layout() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(320, Math.min(1600, window.innerWidth - 620));
    const height = Math.max(240, Math.min(1200, window.innerHeight - 110));
    const size = (c, w, h) => {
      c.style.width = w + 'px';
      c.style.height = h + 'px';
      if (c.width !== Math.round(w * ratio)) c.width = Math.round(w * ratio);
      if (c.height !== Math.round(h * ratio)) c.height = Math.round(h * ratio);
    };
    const before = [canvas.width, canvas.height];
    size(canvas, width, height);
    size(histogramCanvas, 512, 128);
    if (live.view.fit) fit();
    if (before[0] !== canvas.width || before[1] !== canvas.height) viewChanged();
    drawFrame();
    drawHistogram();
  }

  // --- the view: zoom (screen pixels per frame pixel) and the frame point at the top left

  function frameSize() {
    const s = live.status;
    return s && s.width > 0 ? [s.width, s.height] : null;
  }

  function fit() {
    const size = frameSize();
    if (!size) return;
    const v = live.view;
    v.fit = true;
    v.zoom = Math.min(canvas.width / size[0], canvas.height / size[1]);
    v.ox = (size[0] - canvas.width / v.zoom) / 2;
    v.oy = (size[1] - canvas.height / v.zoom) / 2;
  }

  function oneToOne() {
    const v = live.view;
    const cx = v.ox + canvas.width / (2 * v.zoom);
    const cy = v.oy + canvas.height / (2 * v.zoom);
    v.fit = false;
    v.zoom = 1;
    v.ox = Math.round(cx - canvas.width / 2);
    v.oy = Math.round(cy - canvas.height / 2);
  }

  function showZoom() {
    const v = live.view;
    $('zoom').textContent = (v.fit ? 'fit, ' : '') + Math.round(v.zoom * 1000) / 10 + ' %';
  }

  // The part of the frame in view and the step that sends about one sample per screen pixel.
  function viewRequest() {
    const size = frameSize() || [0, 0];
    const v = live.view;
    const x0 = Math.max(0, Math.floor(v.ox));
    const y0 = Math.max(0, Math.floor(v.oy));
    const x1 = Math.min(size[0], Math.ceil(v.ox + canvas.width / v.zoom));
    const y1 = Math.min(size[1], Math.ceil(v.oy + canvas.height / v.zoom));
    const step = Math.max(1, Math.floor(1 / v.zoom));
    return { x: x0, y: y0, w: Math.max(1, x1 - x0), h: Math.max(1, y1 - y0), step };
  }

  let pending = null;  // the frame request under way
  let viewSerial = 0;

  function viewChanged() {
    viewSerial += 1;
    showZoom();
    drawFrame();
    if (pending) pending.abort();
  }

  // --- the stretch ---------------------------------------------------------------------

  let lut = new Uint32Array(65536);
  let lutKey = '';

  function rgba(r, g, b) {
    return littleEndian ? (0xff000000 | (b << 16) | (g << 8) | r) >>> 0
                        : ((r << 24) | (g << 16) | (b << 8) | 0xff) >>> 0;
  }

  // Grey from black (0) to white (255), rounded; full scale and above in red.
  function makeLut() {
    const key = live.black + ':' + live.white + ':' + live.fullScale;
    if (key === lutKey) return;
    lutKey = key;
    const black = live.black;
    const span = Math.max(1, live.white - live.black);
    for (let v = 0; v < 65536; v += 1) {
      if (v >= live.fullScale) {
        lut[v] = rgba(255, 0, 0);
        continue;
      }
      const g = Math.min(255, Math.max(0, Math.round((255 * (v - black)) / span)));
      lut[v] = rgba(g, g, g);
    }
  }

  // Automatic points: the 0.1 % and 99.9 % quantiles of the frame's histogram.
  function autoPoints(frame) {
    const counts = frame.histogram;
    let total = 0;
    for (let b = 0; b < counts.length; b += 1) total += counts[b];
    let sum = 0;
    let low = 0;
    let high = counts.length - 1;
    for (let b = 0; b < counts.length; b += 1) {
      sum += counts[b];
      if (sum >= total * 0.001) {
        low = b;
        break;
      }
    }
    sum = 0;
    for (let b = 0; b < counts.length; b += 1) {
      sum += counts[b];
      if (sum >= total * 0.999) {
        high = b;
        break;
      }
    }
    const black = low * frame.binWidth;
    const white = Math.max(black + 1, (high + 1) * frame.binWidth - 1);
    return [black, white];
  }

  function readPoints() {
    const black = Number($('black').value);
    const white = Number($('white').value);
    if (Number.isFinite(black) && Number.isFinite(white)) {
      live.black = Math.max(0, Math.round(black));
      live.white = Math.max(live.black + 1, Math.round(white));
    }
  }

  // --- drawing -------------------------------------------------------------------------

  function drawFrame() {
    const f = live.frame;
    context.fillStyle = '#000';
    context.fillRect(0, 0, canvas.width, canvas.height);
    if (!f) return;
    makeLut();
    if (offscreen.width !== f.outWidth || offscreen.height !== f.outHeight || !image) {
      offscreen.width = f.outWidth;
      offscreen.height = f.outHeight;
      image = offscreenContext.createImageData(f.outWidth, f.outHeight);
      image32 = new Uint32Array(image.data.buffer);
    }
    const samples = f.samples;
    for (let k = 0; k < samples.length; k += 1) image32[k] = lut[samples[k]];
    offscreenContext.putImageData(image, 0, 0);
    const v = live.view;
    context.imageSmoothingEnabled = false;
    context.drawImage(offscreen, (f.x - v.ox) * v.zoom, (f.y - v.oy) * v.zoom,
                      f.outWidth * f.step * v.zoom, f.outHeight * f.step * v.zoom);
  }

  function drawHistogram() {
    const f = live.frame;
    const w = histogramCanvas.width;
    const h = histogramCanvas.height;
    histogramContext.fillStyle = '#000';
    histogramContext.fillRect(0, 0, w, h);
    if (!f) return;
    const range = 2 ** f.bits;
    const counts = f.histogram;
    const columns = new Float64Array(w);
    let most = 0;
    for (let c = 0; c < w; c += 1) {
      const v0 = Math.floor((c * range) / w);
      const v1 = Math.max(v0 + 1, Math.floor(((c + 1) * range) / w));
      const b0 = Math.floor(v0 / f.binWidth);
      const b1 = Math.max(b0 + 1, Math.ceil(v1 / f.binWidth));
      let n = 0;
      for (let b = b0; b < b1 && b < counts.length; b += 1) n += counts[b];
      columns[c] = n;
      most = Math.max(most, n);
    }
    histogramContext.fillStyle = '#ccc';
    const top = Math.log10(1 + most);
    for (let c = 0; c < w; c += 1) {
      if (columns[c] === 0 || top === 0) continue;
      const bar = Math.round((h * Math.log10(1 + columns[c])) / top);
      histogramContext.fillRect(c, h - bar, 1, bar);
    }
    // Full scale, 2^bits - 1, in the column that holds it.
    histogramContext.fillStyle = '#f00';
    histogramContext.fillRect(Math.floor(((range - 1) * w) / range), 0, 1, h);
  }

  // --- frames --------------------------------------------------------------------------

  function parseFrame(buffer) {
    const d = new DataView(buffer);
    if (d.getUint32(0, true) !== 0x464d4143) throw new Error('not a frame');
    const header = d.getUint32(4, true);
    const f = {
      sequence: d.getUint32(8, true) + d.getUint32(12, true) * 2 ** 32,
      width: d.getUint32(16, true),
      height: d.getUint32(20, true),
      bits: d.getUint32(24, true),
      x: d.getUint32(28, true),
      y: d.getUint32(32, true),
      step: d.getUint32(36, true),
      outWidth: d.getUint32(40, true),
      outHeight: d.getUint32(44, true),
      bins: d.getUint32(48, true),
      binWidth: d.getUint32(52, true),
      maximum: d.getUint32(56, true),
      saturated: d.getUint32(60, true),
      mean: d.getFloat64(64, true),
      fps: d.getFloat64(72, true),
    };
    f.histogram = new Uint32Array(buffer, header, f.bins);
    const count = f.outWidth * f.outHeight;
    if (littleEndian) {
      f.samples = new Uint16Array(buffer, header + 4 * f.bins, count);
    } else {
      f.samples = new Uint16Array(count);
      for (let k = 0; k < count; k += 1) f.samples[k] = d.getUint16(header + 4 * f.bins + 2 * k, true);
    }
    return f;
  }

  let drawnSecond = performance.now();
  let drawnInSecond = 0;

  function show(frame) {
    live.frame = frame;
    live.fullScale = 2 ** frame.bits - 1;
    $('full-scale').textContent = String(live.fullScale);
    $('sampling').textContent =
      frame.step > 1 ? `1 of every ${frame.step} × ${frame.step} pixels shown` : 'every pixel shown';
    if (live.auto) {
      [live.black, live.white] = autoPoints(frame);
      $('black').value = live.black;
      $('white').value = live.white;
    }
    drawFrame();
    drawHistogram();
    updateCursor();
    live.framesDrawn += 1;
    drawnInSecond += 1;
    const now = performance.now();
    if (now - drawnSecond >= 1000) {
      live.displayFps = (drawnInSecond * 1000) / (now - drawnSecond);
      $('display-fps').textContent = live.displayFps.toFixed(1) + ' frames/s';
      drawnSecond = now;
      drawnInSecond = 0;
    }
  }

  async function frameLoop() {
    let after = 0;
    let serial = viewSerial;
    for (;;) {
      if (!frameSize() || live.paused) {
        await sleep(live.paused ? 50 : 200);
        continue;
      }
      // A new view asks for the frame shown again, cut anew.
      if (serial !== viewSerial) {
        serial = viewSerial;
        after = live.frame ? Math.max(0, live.frame.sequence - 1) : 0;
      }
      const r = viewRequest();
      const controller = new AbortController();
      pending = controller;
      let response;
      try {
        response = await fetch(
          withToken(`/frame?after=${after}&x=${r.x}&y=${r.y}&w=${r.w}&h=${r.h}&step=${r.step}`),
          { cache: 'no-store', signal: controller.signal });
        if (response.status === 204) continue;
        if (!response.ok) throw new Error(String(response.status));
        const frame = parseFrame(await response.arrayBuffer());
        after = frame.sequence;
        // Drawn at the display's next refresh; the next frame is asked for after it.
        await nextPaint();
        if (!live.paused) show(frame);
      } catch (e) {
        if (e.name !== 'AbortError') await sleep(500);
      } finally {
        pending = null;
      }
    }
  }

  // --- the cursor ----------------------------------------------------------------------

  let pointer = null;  // canvas pixels

  function updateCursor() {
    const f = live.frame;
    const out = $('cursor');
    if (!pointer || !f) {
      out.textContent = 'row –, column –: –';
      return;
    }
    const v = live.view;
    const column = Math.floor(v.ox + pointer[0] / v.zoom);
    const row = Math.floor(v.oy + pointer[1] / v.zoom);
    const i = Math.floor((column - f.x) / f.step);
    const j = Math.floor((row - f.y) / f.step);
    if (column < 0 || row < 0 || column >= f.width || row >= f.height || i < 0 || j < 0 ||
        i >= f.outWidth || j >= f.outHeight) {
      out.textContent = 'row –, column –: –';
      return;
    }
    const value = f.samples[j * f.outWidth + i];
    out.textContent = `row ${f.y + j * f.step}, column ${f.x + i * f.step}: ${value}` +
                      (value >= live.fullScale ? ' (full scale)' : '');
  }

  function canvasPoint(e) {
    const box = canvas.getBoundingClientRect();
    return [((e.clientX - box.left) * canvas.width) / box.width,
            ((e.clientY - box.top) * canvas.height) / box.height];
  }

  let drag = null;
  canvas.addEventListener('mousedown', (e) => {
    drag = canvasPoint(e);
    e.preventDefault();
  });
  window.addEventListener('mouseup', () => { drag = null; });
  canvas.addEventListener('mouseleave', () => {
    pointer = null;
    updateCursor();
  });
  canvas.addEventListener('mousemove', (e) => {
    pointer = canvasPoint(e);
    if (drag) {
      const v = live.view;
      v.fit = false;
      v.ox -= (pointer[0] - drag[0]) / v.zoom;
      v.oy -= (pointer[1] - drag[1]) / v.zoom;
      drag = pointer;
      viewChanged();
    }
    updateCursor();
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const v = live.view;
    const p = canvasPoint(e);
    const fx = v.ox + p[0] / v.zoom;
    const fy = v.oy + p[1] / v.zoom;
    v.zoom = Math.min(64, Math.max(1 / 64, v.zoom * (e.deltaY < 0 ? 1.25 : 0.8)));
    v.fit = false;
    v.ox = fx - p[0] / v.zoom;
    v.oy = fy - p[1] / v.zoom;
    viewChanged();
  }, { passive: false });
  $('fit').addEventListener('click', () => {
    fit();
    viewChanged();
  });
  $('one').addEventListener('click', () => {
    oneToOne();
    viewChanged();
  });
  // Paused, the frame shown stays (zoom and pan redraw what was sent of it).
  $('pause').addEventListener('click', () => {
    live.paused = !live.paused;
    $('pause').textContent = live.paused ? 'Resume' : 'Pause';
    if (pending) pending.abort();
  });

  // --- the stretch's controls ------------------------------------------------------------

  $('auto').addEventListener('change', () => {
    live.auto = $('auto').checked;
    if (!live.auto) readPoints();
    if (live.frame) show(live.frame);
  });
  for (const id of ['black', 'white']) {
    $(id).addEventListener('input', () => {
      live.auto = false;
      $('auto').checked = false;
      readPoints();
      drawFrame();
    });
  }

  // --- state and figures -----------------------------------------------------------------

  function time(us) {
    if (us === null || us === undefined) return '–';
    if (us < 1000) return `${+us.toPrecision(6)} µs`;
    if (us < 1e6) return `${+(us / 1000).toPrecision(6)} ms`;
    return `${+(us / 1e6).toPrecision(6)} s`;
  }

  function showStatus(s) {
    const first = !live.status;
    const resized = !live.status || live.status.width !== s.width || live.status.height !== s.height;
    live.status = s;
    const who = [s.vendor, s.model].filter((x) => x).join(' ') || s.camera;
    const where = s.width ? `${s.width} × ${s.height} + ${s.offset_x} + ${s.offset_y}` : '';
    $('camera').textContent = [who + (s.serial ? ` (serial ${s.serial})` : ''), where,
                               s.bits ? `${s.bits}-bit` : '',
                               s.binning > 1 ? `binning ${s.binning} × ${s.binning}` : '',
                               s.simulated ? 'simulated: not a measurement' : '']
                                  .filter((x) => x).join(' · ');
    $('phase').textContent = s.phase;
    $('message').textContent = s.message;
    const e = s.exposure;
    $('exposure-readback').textContent = 'camera: ' + time(e.us) +
      (e.min_us !== null ? `  (takes ${time(e.min_us)} … ${time(e.max_us)})` : '');
    $('exposure-refused').textContent = e.refused ? 'refused: ' + e.refused : '';
    $('gain-readback').textContent = 'camera: ' + (s.gain.db === null ? '–' : `${+s.gain.db.toPrecision(6)} dB`);
    $('gain-refused').textContent = s.gain.refused ? 'refused: ' + s.gain.refused : '';
    if (first) {
      $('exposure').value = e.asked;
      $('gain').value = s.gain.asked;
    }
    const a = s.averages;
    $('average-start').disabled = !a.enabled || a.running !== 0 || s.phase === 'stopped';
    if (!a.enabled) $('average-outcome').textContent = 'start camavg live with --output-dir DIR to store averages';
    const progress = $('average-progress');
    progress.max = Math.max(1, a.frames);
    progress.value = a.running ? a.done : (a.frames && a.outcome ? a.frames : 0);
    if (a.running) $('average-outcome').textContent = `average ${a.running}: ${a.done} of ${a.frames} frames`;
    else if (a.outcome) $('average-outcome').textContent = a.outcome;
    const list = $('average-files');
    list.replaceChildren();
    for (const run of a.runs) {
      const item = document.createElement('li');
      for (const file of run.files) {
        const link = document.createElement('a');
        link.href = withToken(file.url);
        link.download = file.name;
        link.textContent = file.name;
        link.className = 'average-file';
        link.dataset.kind = file.kind;
        item.append(link, ` (${Math.ceil(file.bytes / 1024)} kB) `);
      }
      const command = document.createElement('div');
      command.className = 'hint';
      command.textContent = 'the same as: ' + run.command;
      item.append(command);
      list.append(item);
    }
    if (resized) {
      if (live.view.fit || first) fit();
      viewChanged();
    }
  }

  function showFigures(g) {
    live.figures = g;
    $('sequence').textContent = String(g.sequence);
    $('mean').textContent = g.mean.toFixed(2);
    $('maximum').textContent = String(g.maximum) + (g.maximum >= g.full_scale ? ' (full scale)' : '');
    $('saturated').textContent = `${g.saturated} (${((100 * g.saturated) / g.pixels).toFixed(3)} %)`;
    $('fps').textContent = g.fps ? g.fps.toFixed(1) + ' frames/s' : '–';
    $('lost').textContent = `${g.dropped} · ${g.timed_out}`;
  }

  function connectEvents() {
    const source = new EventSource(withToken('/events'));
    source.addEventListener('state', (e) => showStatus(JSON.parse(e.data)));
    source.addEventListener('figures', (e) => showFigures(JSON.parse(e.data)));
    source.onerror = () => {
      $('phase').textContent = 'disconnected';
    };
  }

  // --- controls --------------------------------------------------------------------------

  async function post(path, fields) {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'X-Camavg-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields),
    });
    let reply = {};
    try {
      reply = await response.json();
    } catch (e) {
      reply = { ok: false, refused: `${response.status} ${response.statusText}` };
    }
    return reply;
  }

  function control(form, input, path, refusedId) {
    $(form).addEventListener('submit', async (e) => {
      e.preventDefault();
      const button = $(form).querySelector('button');
      button.disabled = true;
      $(refusedId).textContent = '';
      try {
        const reply = await post(path, { value: $(input).value.trim() });
        if (!reply.ok) $(refusedId).textContent = 'refused: ' + reply.refused;
      } catch (err) {
        $(refusedId).textContent = 'refused: the page lost the camera (' + err.message + ')';
      } finally {
        button.disabled = false;
      }
    });
  }
  control('exposure-form', 'exposure', '/api/exposure', 'exposure-refused');
  control('gain-form', 'gain', '/api/gain', 'gain-refused');

  const averageLabel = () => {
    const n = Number($('average-frames').value);
    $('average-start').textContent = `Average ${Number.isFinite(n) ? n : '?'} frame${n === 1 ? '' : 's'}`;
  };
  $('average-frames').addEventListener('input', averageLabel);
  $('average-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const reply = await post('/api/average', {
      frames: $('average-frames').value,
      image: $('average-image').value,
      noise: $('average-noise').value,
      saturation: $('average-saturation').value,
    });
    $('average-outcome').textContent = reply.ok ? `average ${reply.id} started: the same as ${reply.command}`
                                                : 'refused: ' + reply.refused;
  });

  window.addEventListener('resize', layout);
  averageLabel();
  layout();
  connectEvents();
  frameLoop();
})();
