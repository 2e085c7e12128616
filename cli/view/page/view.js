// The viewer page: everything it shows comes from the server, the sliders'
// names, ranges and defaults as the effect declared them included.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

function api(path, body) {
  const options = { headers: { 'X-Defocara-Token': token } };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  return fetch(path, options);
}

async function failure(response) {
  try { return (await response.json()).error || response.statusText; } catch (e) { return response.statusText; }
}

function showError(text) {
  $('error').hidden = !text;
  $('error').textContent = text || '';
}

const state = {
  session: null,
  frame: 0,
  params: [],        // per slider: a number, or [[frame, value], ...] keyframes
  show: 'defocused',
  dragScale: '1/2',
  pictures: { defocused: null, original: null, depth: null },  // blob URLs
  asked: 0, shown: 0, // request numbers: the newest asked, the newest shown
  changedAt: 0,
};

// A keyframed value at a frame: linear between keys, held outside them.
function valueAt(v, frame) {
  if (!Array.isArray(v)) return v;
  if (frame <= v[0][0]) return v[0][1];
  for (let i = 1; i < v.length; i++) {
    if (frame <= v[i][0]) {
      const [f0, v0] = v[i - 1], [f1, v1] = v[i];
      return v0 + (v1 - v0) * (frame - f0) / (f1 - f0);
    }
  }
  return v[v.length - 1][1];
}

function settings(scale) {
  return { frame: state.frame, scale: scale, params: state.params };
}

function setPicture(kind, url) {
  if (state.pictures[kind]) URL.revokeObjectURL(state.pictures[kind]);
  state.pictures[kind] = url;
  if (state.show === kind) $('picture').src = url;
}

// Renders with the current settings. Every change asks at once; the server
// drops a request still waiting when a newer one comes, and an answer older
// than the picture shown is thrown away.
async function refresh(scale) {
  const n = ++state.asked;
  let response;
  try {
    response = await api('/api/render', settings(scale));
  } catch (e) {
    showError('The viewer does not answer: ' + e.message);
    return;
  }
  if (response.status === 409) return;  // superseded by a newer one
  if (!response.ok) { showError(await failure(response)); return; }
  const url = URL.createObjectURL(await response.blob());
  // Decoded before it is shown, so the picture never flashes half drawn.
  const next = new Image();
  next.src = url;
  try { await next.decode(); } catch (e) { URL.revokeObjectURL(url); return; }
  if (n < state.shown) { URL.revokeObjectURL(url); return; }
  state.shown = n;
  showError('');
  const notice = response.headers.get('X-Notice');
  const ms = response.headers.get('X-Render-Ms'), encodeMs = response.headers.get('X-Encode-Ms');
  const picture = $('picture');
  const latency = performance.now() - state.changedAt;
  picture.dataset.latency = latency.toFixed(1);
  picture.dataset.scale = scale;
  picture.dataset.renderMs = String(Number(ms) + Number(encodeMs));
  picture.dataset.version = String(n);
  $('status').textContent = (scale === '1' ? 'full' : scale === '1/2' ? 'half' : 'quarter') +
    ' scale: rendered in ' + ms + ' ms (encoded in ' + encodeMs + ' ms), shown after ' + latency.toFixed(0) + ' ms' +
    (notice ? ' — ' + notice : '');
  setPicture('defocused', url);
}

async function loadOriginal() {
  const r = await api('/api/original?frame=' + state.frame);
  if (!r.ok) { showError(await failure(r)); return; }
  setPicture('original', URL.createObjectURL(await r.blob()));
}

async function loadDepth() {
  const r = await api('/api/depth?frame=' + state.frame);
  if (!r.ok) { showError(await failure(r)); return; }
  $('depth-range').textContent = r.headers.get('X-Depth-Any') === '1'
    ? 'Depth: near ' + Number(r.headers.get('X-Depth-Near')).toFixed(2) + ' (light) to far ' +
      Number(r.headers.get('X-Depth-Far')).toFixed(2) + ' (dark)'
    : 'This frame has no depth';
  setPicture('depth', URL.createObjectURL(await r.blob()));
}

function show(kind) {
  state.show = kind;
  if (kind === 'original') loadOriginal();
  else if (kind === 'depth') loadDepth();
  if (state.pictures[kind]) $('picture').src = state.pictures[kind];
}

// ---- sliders, built from the effect's declarations
const sliderRows = [];

function buildSliders(decls) {
  const box = $('sliders');
  decls.forEach((d, i) => {
    const row = document.createElement('div');
    row.className = 'slider';
    const step = Math.pow(10, -Math.max(0, d.precision));
    row.innerHTML = '<div class="name"><label></label><input type="number"></div><input type="range">' +
      '<div class="range"></div>';
    const label = row.querySelector('label'), number = row.querySelector('input[type=number]');
    const range = row.querySelector('input[type=range]');
    const id = 'param-' + d.index;
    range.id = id;
    number.id = id + '-value';
    label.htmlFor = number.id;
    label.textContent = d.name;
    range.setAttribute('aria-label', d.name);
    range.min = d.slider_min; range.max = d.slider_max; range.step = step;
    number.min = d.valid_min; number.max = d.valid_max; number.step = step;
    row.querySelector('.range').textContent = d.valid_min + ' to ' + d.valid_max + ', default ' + d.default;
    const set = (value) => {
      const v = Math.min(d.valid_max, Math.max(d.valid_min, value));
      const p = state.params[i];
      if (Array.isArray(p)) {  // keyed: the key at this frame moves
        const keys = p.filter((k) => k[0] !== state.frame);
        keys.push([state.frame, v]);
        keys.sort((a, b) => a[0] - b[0]);
        state.params[i] = keys;
      } else {
        state.params[i] = v;
      }
      state.changedAt = performance.now();
      showValues();
    };
    range.addEventListener('input', () => { set(Number(range.value)); refresh(state.dragScale); });
    range.addEventListener('change', () => { set(Number(range.value)); refresh('1'); });
    number.addEventListener('change', () => {
      if (number.value === '' || !isFinite(Number(number.value))) { showValues(); return; }
      set(Number(number.value));
      refresh('1');
    });
    box.appendChild(row);
    sliderRows.push({ range, number, precision: d.precision });
  });
}

function showValues() {
  sliderRows.forEach((row, i) => {
    const v = valueAt(state.params[i], state.frame);
    row.range.value = v;
    if (document.activeElement !== row.number) row.number.value = Number(v.toFixed(Math.max(0, row.precision)));
  });
  const focal = state.params[0];
  $('keys').textContent = Array.isArray(focal)
    ? 'Focal plane keys: ' + focal.map((k) => 'frame ' + k[0] + ': ' + Number(k[1].toFixed(2))).join(', ')
    : 'Focal plane: one value for every frame';
}

// ---- clicks
$('picture').addEventListener('click', async (e) => {
  const s = state.session, picture = $('picture');
  const x = e.offsetX / picture.clientWidth * s.width, y = e.offsetY / picture.clientHeight * s.height;
  const focus = $('focus-mode').checked || e.shiftKey || e.altKey;
  const marker = $('marker');
  marker.style.left = (e.offsetX) + 'px';
  marker.style.top = (e.offsetY) + 'px';
  marker.hidden = false;
  const r = await api('/api/click', Object.assign(settings('1'), { x: x, y: y, focus: focus }));
  if (!r.ok) { showError(await failure(r)); return; }
  const answer = await r.json();
  $('info1').textContent = answer.lines[0] || '';
  $('info2').textContent = answer.lines[1] || '';
  if (focus) {
    if (answer.focus_error) { showError('Cannot focus there: ' + answer.focus_error); return; }
    state.params = answer.params;
    state.changedAt = performance.now();
    showValues();
    if (state.show !== 'defocused') { document.querySelector('input[name=show][value=defocused]').checked = true; show('defocused'); }
    refresh('1');
  }
});

// ---- sequences
function setupSequence(frames) {
  $('sequence').hidden = false;
  const slider = $('frame');
  slider.min = 0; slider.max = frames.length - 1; slider.value = 0;
  const pick = (scale) => {
    state.frame = frames[Number(slider.value)];
    $('frame-number').textContent = String(state.frame);
    state.changedAt = performance.now();
    showValues();
    if (state.show === 'original') loadOriginal();
    if (state.show === 'depth') loadDepth();
    refresh(scale);
  };
  slider.addEventListener('input', () => pick(state.dragScale));
  slider.addEventListener('change', () => pick('1'));
  $('frame-number').textContent = String(state.frame);
  $('key-add').addEventListener('click', () => {
    const p = state.params[0], v = valueAt(p, state.frame);
    const keys = Array.isArray(p) ? p.filter((k) => k[0] !== state.frame) : [];
    keys.push([state.frame, v]);
    keys.sort((a, b) => a[0] - b[0]);
    state.params[0] = keys;
    showValues();
  });
  $('key-remove').addEventListener('click', () => {
    const p = state.params[0];
    if (!Array.isArray(p)) return;
    const keys = p.filter((k) => k[0] !== state.frame);
    state.params[0] = keys.length ? keys : valueAt(p, state.frame);
    showValues();
    refresh('1');
  });
  $('key-clear').addEventListener('click', () => {
    state.params[0] = valueAt(state.params[0], state.frame);
    showValues();
    refresh('1');
  });
}

// ---- the render command
$('copy').addEventListener('click', async () => {
  const r = await api('/api/command', settings('1'));
  if (!r.ok) { showError(await failure(r)); return; }
  const line = (await r.json()).line;
  $('command').textContent = line;
  try {
    await navigator.clipboard.writeText(line);
    $('job').textContent = 'Command copied.';
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents($('command'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    $('job').textContent = 'Command selected: copy it with Ctrl-C.';
  }
});

$('render').addEventListener('click', async () => {
  const r = await api('/api/job', settings('1'));
  if (!r.ok) { showError(await failure(r)); return; }
  const progress = $('progress');
  progress.hidden = false;
  progress.value = 0;
  $('render').disabled = true;
  for (;;) {
    await new Promise((done) => setTimeout(done, 250));
    const job = await (await api('/api/job')).json();
    progress.max = Math.max(1, job.total);
    progress.value = job.done;
    $('job').textContent = job.state === 'running' ? 'Rendering ' + job.done + ' of ' + job.total + '…'
      : job.state === 'done' ? 'Written: ' + job.output : 'Failed: ' + job.message;
    if (job.state !== 'running') break;
  }
  $('render').disabled = false;
});

document.querySelectorAll('input[name=show]').forEach((radio) =>
  radio.addEventListener('change', () => { if (radio.checked) show(radio.value); }));
$('scale').addEventListener('change', () => { state.dragScale = $('scale').value; });

async function start() {
  const r = await api('/api/session');
  if (!r.ok) { showError(await failure(r)); return; }
  const s = await r.json();
  state.session = s;
  state.frame = s.frames[0];
  state.params = s.start;
  state.dragScale = s.drag_scale;
  $('scale').value = s.drag_scale;
  $('input-name').textContent = s.input + ' (' + s.width + ' × ' + s.height +
    (s.sequence ? ', ' + s.frames.length + ' frames' : '') + ')';
  if (!s.has_depth) showError('This frame has no depth: the effect passes it through.');
  buildSliders(s.params);
  if (s.sequence) setupSequence(s.frames);
  showValues();
  state.changedAt = performance.now();
  await refresh('1');
  document.body.dataset.ready = '1';
}

start();
