// The viewer page: everything it shows comes from the server, the sliders'
// ranges and defaults as the effect declared them included. The picture is
// asked for as the part of the frame the window shows, at the size it
// shows it: fitted, 1:1 or zoomed from 1/8x to 8x about the cursor.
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

const KEYS = [
  ['F', 'fit the frame in the window'], ['1', '1:1, a frame pixel a screen pixel'], ['+ / -', 'zoom in / out'],
  ['D', 'depth / defocused'], ['W', 'wipe sharp | defocused'], ['S', 'swap the wipe\'s sides'],
  ['O', 'focus overlay'], ['← → or , .', 'previous / next frame'], ['space', 'play the sequence (held: drag pans)'],
  ['?', 'this card'],
];

const state = {
  session: null,
  frame: 0,
  view: 0,
  info: null,        // the frame's windows and depth range (/api/frame)
  params: [],        // per slider: a number, or [[frame, value], ...] keyframes
  show: 'defocused',
  dragScale: 'auto',  // while dragging: '1', '1/2', '1/4', or auto (full when fast)
  fullMs: Infinity,   // the last full-scale render's time on the server, render and send
  wipe: false, wipeAt: 0.5, wipeSwapped: false,
  overlay: false,
  exact: false,
  layered: false,  // the layered render (--layered), always at full scale
  chosen: [],       // per slider: set by the user (an option at start, or the page); else the page may choose
  viewChosen: false,  // the view picked in the selector: the render line carries --view
  changedAt: 0,
  zoom: 1, ox: 0, oy: 0,  // screen pixels per frame pixel; the file point at the viewport's corner
  fitted: true,
  playing: false,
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

// A frame that renders and sends at full scale in this many milliseconds
// keeps up with a drag: auto renders drags at full scale then.
const FAST_MS = 45;
function dragScale() {
  if (state.dragScale !== 'auto') return state.dragScale;
  return state.fullMs <= FAST_MS ? '1' : '1/2';
}

function settings(scale) {
  return { frame: state.frame, view: state.view, scale: scale, params: state.params, layered: state.layered,
    view_chosen: state.viewChosen };
}

// ---- what the user chose, kept over a reload of the page (the tab's own storage)
const SAVED = 'defocara-view:' + token;
function save() {
  try {
    sessionStorage.setItem(SAVED, JSON.stringify({
      params: state.params, chosen: state.chosen, show: state.show, wipe: state.wipe, wipeSwapped: state.wipeSwapped,
      overlay: state.overlay, exact: state.exact, layered: state.layered, view: state.view, viewChosen: state.viewChosen,
      frame: state.frame, dragScale: state.dragScale, focusMode: $('focus-mode').checked,
    }));
  } catch (e) { /* no storage: a reload starts afresh */ }
}
function saved() {
  try { return JSON.parse(sessionStorage.getItem(SAVED) || 'null'); } catch (e) { return null; }
}
// The saved settings that still fit this viewer (the same number of sliders,
// a frame and a view it has).
function restore(s) {
  const old = saved();
  if (!old || !Array.isArray(old.params) || old.params.length !== state.params.length) return;
  const fits = (v) => typeof v === 'number' ? isFinite(v)
    : Array.isArray(v) && v.length > 0 && v.every((k) => Array.isArray(k) && k.length === 2 && k.every(isFinite));
  if (!old.params.every(fits)) return;
  state.params = old.params;
  if (Array.isArray(old.chosen)) state.chosen = old.chosen.map(Boolean);
  if (['defocused', 'original', 'depth'].includes(old.show)) state.show = old.show;
  state.wipe = !!old.wipe; state.wipeSwapped = !!old.wipeSwapped; state.overlay = !!old.overlay;
  state.exact = !!old.exact; state.layered = !!old.layered;
  if (Number.isInteger(old.view) && old.view >= 0 && old.view < s.views.length) state.view = old.view;
  state.viewChosen = !!old.viewChosen && s.views.length > 1;
  if (s.frames.includes(old.frame)) state.frame = old.frame;
  if (['auto', '1', '1/2', '1/4'].includes(old.dragScale)) state.dragScale = old.dragScale;
  $('focus-mode').checked = !!old.focusMode;
  $('wipe').checked = state.wipe; $('overlay-on').checked = state.overlay;
  $('exact').checked = state.exact; $('layered').checked = state.layered;
  document.querySelectorAll('input[name=show]').forEach((r) => { r.checked = r.value === state.show; });
}

// ---- the view: where the frame lies on screen
const viewport = $('viewport');
const MIN_ZOOM = 1 / 8, MAX_ZOOM = 8;

function dataWindow() { const d = state.info.data_window; return { x: d[0], y: d[1], w: d[2], h: d[3] }; }
function displayWindow() { const d = state.info.display_window; return { x: d[0], y: d[1], w: d[2], h: d[3] }; }
const toScreenX = (fx) => (fx - state.ox) * state.zoom;
const toScreenY = (fy) => (fy - state.oy) * state.zoom;

function fit() {
  const d = dataWindow(), w = displayWindow();
  const x0 = Math.min(d.x, w.x), y0 = Math.min(d.y, w.y);
  const x1 = Math.max(d.x + d.w, w.x + w.w), y1 = Math.max(d.y + d.h, w.y + w.h);
  const vw = viewport.clientWidth, vh = viewport.clientHeight;
  state.zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.min(vw / (x1 - x0), vh / (y1 - y0))));
  state.ox = (x0 + x1) / 2 - vw / 2 / state.zoom;
  state.oy = (y0 + y1) / 2 - vh / 2 / state.zoom;
  state.fitted = true;
  viewChanged();
}

// Zoom to `z` keeping the file point under the screen point (sx, sy) in place.
function zoomTo(z, sx, sy) {
  z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
  if (sx === undefined) { sx = viewport.clientWidth / 2; sy = viewport.clientHeight / 2; }
  const fx = state.ox + sx / state.zoom, fy = state.oy + sy / state.zoom;
  state.zoom = z;
  state.ox = fx - sx / z;
  state.oy = fy - sy / z;
  state.fitted = false;
  viewChanged();
}

// The next step of 2^(1/2) up or down, landing on 1:1 on the way.
function zoomStep(up, sx, sy) {
  const steps = Math.log2(state.zoom) * 2;
  const next = up ? Math.floor(steps + 1e-6) + 1 : Math.ceil(steps - 1e-6) - 1;
  zoomTo(Math.pow(2, next / 2), sx, sy);
}

// The part of the data window on screen, in its own pixels, and the size
// to ask for: the screen's pixels below 1:1, the frame's own at and above.
function visibleAsk() {
  const d = dataWindow();
  const vw = viewport.clientWidth, vh = viewport.clientHeight;
  const x0 = Math.max(d.x, Math.floor(state.ox)), y0 = Math.max(d.y, Math.floor(state.oy));
  const x1 = Math.min(d.x + d.w, Math.ceil(state.ox + vw / state.zoom)), y1 = Math.min(d.y + d.h, Math.ceil(state.oy + vh / state.zoom));
  if (x1 <= x0 || y1 <= y0) return null;
  const region = [x0 - d.x, y0 - d.y, x1 - x0, y1 - y0];
  const k = Math.min(1, state.zoom * (window.devicePixelRatio || 1));
  const out = [Math.max(1, Math.min(region[2], Math.round(region[2] * k))), Math.max(1, Math.min(region[3], Math.round(region[3] * k)))];
  return { region, out, format: state.exact ? 'png' : 'jpeg' };
}

// Places an image showing `region` of the data window where it lies now.
function place(img) {
  if (!img.dataset.region) return;
  const [x, y, w, h] = img.dataset.region.split(',').map(Number);
  img.style.left = (x * state.zoom) + 'px';  // within the data window's box
  img.style.top = (y * state.zoom) + 'px';
  img.style.width = (w * state.zoom) + 'px';
  img.style.height = (h * state.zoom) + 'px';
  img.classList.toggle('pixels', state.zoom > 1);
}

function layout() {
  if (!state.info) return;
  const d = dataWindow(), w = displayWindow(), z = state.zoom;
  const box = (el, r) => {
    el.style.left = toScreenX(r.x) + 'px'; el.style.top = toScreenY(r.y) + 'px';
    el.style.width = r.w * z + 'px'; el.style.height = r.h * z + 'px';
  };
  box($('data-window'), d);
  box($('display-window'), w);
  for (const id of ['picture', 'sharp', 'overlay']) place($(id));
  const divider = $('divider');
  divider.hidden = !state.wipe;
  divider.style.left = (state.wipeAt * viewport.clientWidth) + 'px';
  divider.querySelector('span').textContent = state.wipeSwapped ? 'defocused | sharp' : 'sharp | defocused';
  // The sharp frame lies over the defocused one on one side of the divider.
  const cut = state.wipeAt * viewport.clientWidth - toScreenX(d.x) - parseFloat($('sharp').style.left || '0');
  $('sharp').style.clipPath = state.wipeSwapped ? `inset(0 0 0 ${Math.max(0, cut)}px)` : `inset(0 calc(100% - ${Math.max(0, cut)}px) 0 0)`;
  $('sharp').hidden = !state.wipe || state.show !== 'defocused';
  $('overlay').hidden = !state.overlay;
  if (state.marker) {
    $('marker').style.left = toScreenX(state.marker[0] + d.x + 0.5) + 'px';
    $('marker').style.top = toScreenY(state.marker[1] + d.y + 0.5) + 'px';
  }
  $('zoom-level').textContent = (state.zoom >= 1 ? Math.round(state.zoom * 100) / 100 + '×' : '1/' + Math.round(1 / state.zoom * 100) / 100 + '×') +
    (state.fitted ? ' (fit)' : '') + (Math.abs(state.zoom - 1) < 1e-9 ? ' 1:1' : '');
  document.body.dataset.zoom = String(state.zoom);
}

let viewTimer = 0;
function viewChanged() {
  layout();
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => { refreshAll(null); }, 40);
}

// ---- pictures: each kind asked for, the newest answer shown
const seq = { picture: 0, sharp: 0, overlay: 0 };
const shownSeq = { picture: 0, sharp: 0, overlay: 0 };

async function fetchPicture(target, request, meta) {
  const n = ++seq[target];
  let response;
  try {
    response = await request();
  } catch (e) {
    lastAsked = '';  // asked again, it is asked again
    showError('The viewer does not answer: ' + e.message);
    return;
  }
  if (response.status === 204) {
    // Superseded by a request that reached the viewer after this one. When
    // this was the newest asked, the one that took its place was older (it
    // came on a slower connection): asked again, the newest is shown.
    if (n === seq[target]) return fetchPicture(target, request, meta);
    return;
  }
  if (!response.ok) { lastAsked = ''; showError(await failure(response)); return; }
  const url = URL.createObjectURL(await response.blob());
  // Decoded before it is shown, so the picture never flashes half drawn.
  const next = new Image();
  next.src = url;
  try { await next.decode(); } catch (e) { URL.revokeObjectURL(url); return; }
  if (n < shownSeq[target]) { URL.revokeObjectURL(url); return; }
  shownSeq[target] = n;
  const img = $(target);
  if (img.dataset.url) URL.revokeObjectURL(img.dataset.url);
  img.dataset.url = url;
  img.src = url;
  img.dataset.region = meta.region.join(',');
  img.dataset.out = meta.out.join(',');
  place(img);
  layout();
  if (meta.after) meta.after(response, n);
}

function kindRequest(kind, ask, scale) {
  if (kind === 'defocused') return () => api('/api/render', Object.assign(settings(scale), ask));
  const q = 'frame=' + state.frame + '&view=' + state.view + '&region=' + ask.region.join(',') + '&out=' + ask.out.join(',') +
    '&format=' + ask.format;
  return () => api('/api/' + kind + '?' + q);
}

function showRendered(response, n, scale, startedAt) {
  showError('');
  const picture = $('picture');
  const latency = performance.now() - startedAt;
  picture.dataset.latency = latency.toFixed(1);
  picture.dataset.scale = scale;
  picture.dataset.kind = state.show;
  picture.dataset.version = String(n);
  if (state.show !== 'defocused') { $('status').textContent = state.show + ' shown after ' + latency.toFixed(0) + ' ms'; return; }
  const notice = response.headers.get('X-Notice');
  const ms = response.headers.get('X-Render-Ms'), encodeMs = response.headers.get('X-Encode-Ms');
  const reused = response.headers.get('X-Reused') === '1';
  picture.dataset.renderMs = String((reused ? 0 : Number(ms)) + Number(encodeMs));
  if (scale === '1' && !reused && !state.layered) state.fullMs = Number(ms) + Number(encodeMs);
  $('status').textContent = (state.layered ? 'layered, full' : scale === '1' ? 'full' : scale === '1/2' ? 'half' : 'quarter') + ' scale: ' +
    (reused ? 'the last render' : 'rendered in ' + ms + ' ms') + ', sent in ' + encodeMs + ' ms, shown after ' +
    latency.toFixed(0) + ' ms' + (notice ? ' — ' + notice : '');
}

// Asks for every picture shown: the main one at `scale` (null: full, or
// the last scale when only the view moved), the wipe's sharp frame and the overlay.
let lastScale = '1';
let lastAsked = '';  // what was last asked for: the same again asks for nothing
function refreshAll(scale) {
  if (!state.info) return;
  const ask = visibleAsk();
  if (!ask) return;
  const s = scale || lastScale;
  // A drag's last step at full scale, then the slider's change: one picture.
  const asked = JSON.stringify([settings(s), ask, state.show, state.wipe, state.overlay]);
  if (asked === lastAsked) return;
  lastAsked = asked;
  lastScale = s;
  const startedAt = scale ? state.changedAt || performance.now() : performance.now();
  fetchPicture('picture', kindRequest(state.show, ask, s), { region: ask.region, out: ask.out,
    after: (r, n) => showRendered(r, n, s, startedAt) });
  if (state.wipe && state.show === 'defocused') fetchPicture('sharp', kindRequest('original', ask), ask);
  if (state.overlay) fetchPicture('overlay', () => api('/api/overlay', Object.assign(settings('1'), ask, { format: 'png' })), ask);
  if (s !== '1') settleSoon();
}

// A picture at drag scale becomes a full one once the dragging stops, even
// when the slider ends where it began (no "change" event comes then).
let settleTimer = 0;
function settleSoon() {
  clearTimeout(settleTimer);
  settleTimer = setTimeout(() => { if (lastScale !== '1') refreshAll('1'); }, 300);
}

function paramsChanged(scale) {
  state.changedAt = performance.now();
  showValues();
  save();
  refreshAll(scale);
}

function show(kind) {
  state.show = kind;
  save();
  document.querySelectorAll('input[name=show]').forEach((r) => { r.checked = r.value === kind; });
  if (kind === 'depth') loadDepthRange();
  state.changedAt = performance.now();
  refreshAll('1');
}

function loadDepthRange() {
  const range = state.info.depth_range;
  $('depth-range').textContent = range ? 'Depth: near ' + range[0].toFixed(2) + ' (light) to far ' + range[1].toFixed(2) + ' (dark)'
    : 'This frame has no depth';
}

// ---- sliders, built from the effect's declarations, named as the command's options
const sliderRows = [];

function sliderSpan(i, d) {
  if (i === 0 && state.info && state.info.depth_range) {
    const [near, far] = state.info.depth_range;
    const pad = far > near ? 0 : 1;
    return [near - pad, far + pad];
  }
  if (i === 1) return [0, 100];
  // The thickness over the frame's depths: what one can be sharp within.
  if (i === 2 && state.info && state.info.depth_range) {
    const [near, far] = state.info.depth_range;
    if (far > near) return [0, Math.max(far - near, valueAt(state.params[2], state.frame))];
  }
  return [d.slider_min, d.slider_max];
}

function buildSliders(decls, options, words) {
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
    label.textContent = options[i];
    label.title = words[i];
    range.setAttribute('aria-label', options[i] + ', ' + words[i]);
    range.step = step;
    number.min = d.valid_min; number.max = d.valid_max; number.step = step;
    const set = (value) => {
      state.chosen[i] = true;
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
    };
    range.addEventListener('input', () => { set(Number(range.value)); paramsChanged(dragScale()); });
    range.addEventListener('change', () => { set(Number(range.value)); paramsChanged('1'); });
    number.addEventListener('change', () => {
      if (number.value === '' || !isFinite(Number(number.value))) { showValues(); return; }
      set(Number(number.value));
      paramsChanged('1');
    });
    box.appendChild(row);
    sliderRows.push({ range, number, precision: d.precision, decl: d, note: row.querySelector('.range'), index: i,
      words: words[i] });
  });
  spanSliders();
}

// The sliders' spans for the frame shown: the focal plane over its depths.
function spanSliders() {
  for (const row of sliderRows) {
    const [lo, hi] = sliderSpan(row.index, row.decl);
    row.range.min = lo; row.range.max = hi;
    row.note.textContent = row.words + ': slider ' + Number(lo.toFixed(3)) + ' to ' + Number(hi.toFixed(3)) + '; type ' +
      row.decl.valid_min + ' to ' + row.decl.valid_max + (row.index === 2 && !state.chosen[2]
        ? '; found on the depths around the focal plane' : '; default ' + row.decl.default);
  }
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
  $('radius-zero').hidden = valueAt(state.params[1], state.frame) > 0;
}

// ---- the pointer: hover readout, clicks, panning, the wipe's divider
function framePoint(e) {
  const r = viewport.getBoundingClientRect();
  const d = dataWindow();
  return [state.ox + (e.clientX - r.left) / state.zoom - d.x, state.oy + (e.clientY - r.top) / state.zoom - d.y];
}

function showReadout(answer) {
  $('info1').textContent = answer.lines[0] || '';
  $('info2').textContent = answer.lines[1] || '';
  const parts = [];
  if (answer.colour) parts.push('RGBA ' + answer.colour.map((v) => v.toFixed(4)).join(' '));
  if (answer.amount !== undefined) parts.push('blur ' + (answer.amount * 100).toFixed(1) + ' % (radius ' + answer.radius.toFixed(2) + ' px)');
  $('info3').textContent = parts.join(' · ');
  $('info').dataset.amount = answer.amount === undefined ? '' : String(answer.amount);
}

let hoverBusy = false, hoverNext = null;
async function hover(point) {
  if (hoverBusy) { hoverNext = point; return; }
  hoverBusy = true;
  try {
    const r = await api('/api/click', Object.assign(settings('1'), { x: point[0], y: point[1] }));
    if (r.ok) showReadout(await r.json());
  } catch (e) { /* the next move asks again */ }
  await new Promise((done) => setTimeout(done, 50));  // at most about 15 a second
  hoverBusy = false;
  if (hoverNext) { const p = hoverNext; hoverNext = null; hover(p); }
}

async function click(point, focus) {
  state.marker = [Math.floor(point[0]), Math.floor(point[1])];
  $('marker').hidden = false;
  layout();
  // A thickness the user has not chosen is found so that the plane is sharp.
  const r = await api('/api/click', Object.assign(settings('1'), { x: point[0], y: point[1], focus: focus,
    choose_thickness: focus && !state.chosen[2] }));
  if (!r.ok) { showError(await failure(r)); return; }
  const answer = await r.json();
  showReadout(answer);
  if (focus) {
    if (answer.focus_error) { showError('Cannot focus there: ' + answer.focus_error); return; }
    state.params = answer.params;
    state.show = 'defocused';
    document.querySelectorAll('input[name=show]').forEach((radio) => { radio.checked = radio.value === 'defocused'; });
    spanSliders();
    paramsChanged('1');
    hover(point);  // the readout there, with the sliders it now has
  }
}

let drag = null, spaceHeld = false, spaceDragged = false;
viewport.addEventListener('pointerdown', (e) => {
  if (e.button !== 0) return;
  viewport.focus();
  viewport.setPointerCapture(e.pointerId);
  const onDivider = e.target === $('divider') || e.target.parentElement === $('divider');
  drag = { x: e.clientX, y: e.clientY, ox: state.ox, oy: state.oy, moved: false, divider: onDivider, shift: e.shiftKey || e.altKey };
});
viewport.addEventListener('pointermove', (e) => {
  if (!drag) {
    if (e.target === viewport || viewport.contains(e.target)) hover(framePoint(e));
    return;
  }
  const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
  if (!drag.moved && Math.hypot(dx, dy) < 4) return;
  drag.moved = true;
  if (drag.divider) {
    const r = viewport.getBoundingClientRect();
    state.wipeAt = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    layout();
    return;
  }
  if (spaceHeld) spaceDragged = true;
  viewport.classList.add('panning');
  state.ox = drag.ox - dx / state.zoom;
  state.oy = drag.oy - dy / state.zoom;
  state.fitted = false;
  viewChanged();
});
viewport.addEventListener('pointerup', (e) => {
  const d = drag;
  drag = null;
  viewport.classList.remove('panning');
  if (!d || d.moved || d.divider || spaceHeld) return;
  click(framePoint(e), $('focus-mode').checked || d.shift || e.shiftKey);
});
viewport.addEventListener('wheel', (e) => {
  e.preventDefault();
  const r = viewport.getBoundingClientRect();
  zoomTo(state.zoom * Math.pow(2, -e.deltaY / 400), e.clientX - r.left, e.clientY - r.top);
}, { passive: false });
window.addEventListener('resize', () => { if (state.fitted) fit(); else viewChanged(); });

// ---- keys
function toggleWipe(on) { state.wipe = on; $('wipe').checked = on; save(); layout(); refreshAll(null); }
function toggleOverlay(on) { state.overlay = on; $('overlay-on').checked = on; save(); layout(); refreshAll(null); }

function stepFrame(by) {
  const frames = state.session.frames, slider = $('frame');
  if (frames.length < 2) return;
  slider.value = String((Number(slider.value) + by + frames.length) % frames.length);
  pickFrame(by && state.playing ? dragScale() : '1');
}

function togglePlay() {
  if (state.session.frames.length < 2) return;
  state.playing = !state.playing;
  $('play').textContent = state.playing ? 'Stop (space)' : 'Play (space)';
  const tick = async () => {
    if (!state.playing) return;
    const before = shownSeq.picture;
    stepFrame(1);
    const started = performance.now();
    while (state.playing && shownSeq.picture === before && performance.now() - started < 2000)
      await new Promise((done) => setTimeout(done, 10));
    setTimeout(tick, 40);
  };
  if (state.playing) tick(); else refreshAll('1');
}

document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type !== 'checkbox' && e.target.type !== 'radio') return;
  if (e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey) return;
  const k = e.key;
  let done = true;
  if (k === 'f' || k === 'F') fit();
  else if (k === '1') zoomTo(1);
  else if (k === '+' || k === '=') zoomStep(true);
  else if (k === '-' || k === '_') zoomStep(false);
  else if (k === 'd' || k === 'D') show(state.show === 'depth' ? 'defocused' : 'depth');
  else if (k === 'w' || k === 'W') toggleWipe(!state.wipe);
  else if (k === 's' || k === 'S') { state.wipeSwapped = !state.wipeSwapped; layout(); }
  else if (k === 'o' || k === 'O') toggleOverlay(!state.overlay);
  else if (k === 'ArrowLeft' || k === ',') stepFrame(-1);
  else if (k === 'ArrowRight' || k === '.') stepFrame(1);
  else if (k === ' ') { if (!e.repeat) { spaceHeld = true; spaceDragged = false; } }
  else if (k === '?') $('help').hidden = !$('help').hidden;
  else if (k === 'Escape') $('help').hidden = true;
  else done = false;
  if (done) e.preventDefault();
});
document.addEventListener('keyup', (e) => {
  if (e.key !== ' ' || !spaceHeld) return;
  spaceHeld = false;
  if (!spaceDragged) togglePlay();
});

// ---- frames and views
async function loadFrameInfo() {
  const r = await api('/api/frame?frame=' + state.frame + '&view=' + state.view);
  if (!r.ok) { showError(await failure(r)); return false; }
  const before = state.info;
  state.info = await r.json();
  const moved = !before || before.data_window.join() !== state.info.data_window.join() ||
    before.display_window.join() !== state.info.display_window.join();
  spanSliders();
  loadDepthRange();
  const notes = [];
  if (!state.info.can_blur) notes.push('This frame is ' + state.info.width + ' × ' + state.info.height +
    ' pixels: the effect cannot blur a frame with a side of 4 pixels or fewer, so the output equals the input.');
  if (!state.info.has_depth) notes.push('This frame has no depth: the effect passes it through.');
  for (const w of state.info.warnings) notes.push(w);
  $('notice').hidden = notes.length === 0;
  $('notice').textContent = notes.join(' ');
  if (moved && (state.fitted || !before)) fit(); else layout();
  return true;
}

let frameTimer = 0;
function pickFrame(scale) {
  const frames = state.session.frames;
  state.frame = frames[Number($('frame').value)];
  $('frame-number').textContent = String(state.frame);
  state.changedAt = performance.now();
  showValues();
  save();
  clearTimeout(frameTimer);
  frameTimer = setTimeout(async () => { if (await loadFrameInfo()) refreshAll(scale); }, 0);
}

function setupSequence(frames) {
  $('sequence').hidden = false;
  const slider = $('frame');
  slider.min = 0; slider.max = frames.length - 1; slider.value = String(Math.max(0, frames.indexOf(state.frame)));
  slider.addEventListener('input', () => pickFrame(dragScale()));
  slider.addEventListener('change', () => pickFrame('1'));
  $('frame-number').textContent = String(state.frame);
  $('play').addEventListener('click', togglePlay);
  $('key-add').addEventListener('click', () => {
    const p = state.params[0], v = valueAt(p, state.frame);
    const keys = Array.isArray(p) ? p.filter((k) => k[0] !== state.frame) : [];
    keys.push([state.frame, v]);
    keys.sort((a, b) => a[0] - b[0]);
    state.params[0] = keys;
    showValues();
    save();
  });
  $('key-remove').addEventListener('click', () => {
    const p = state.params[0];
    if (!Array.isArray(p)) return;
    const keys = p.filter((k) => k[0] !== state.frame);
    state.params[0] = keys.length ? keys : valueAt(p, state.frame);
    paramsChanged('1');
  });
  $('key-clear').addEventListener('click', () => {
    state.params[0] = valueAt(state.params[0], state.frame);
    paramsChanged('1');
  });
}

function setupViews(views) {
  if (views.length < 2) return;
  $('view-row').hidden = false;
  const select = $('view');
  views.forEach((name, i) => {
    const o = document.createElement('option');
    o.value = String(i);
    o.textContent = name || 'view ' + (i + 1);
    select.appendChild(o);
  });
  select.value = String(state.view);
  select.addEventListener('change', async () => {
    state.view = Number(select.value);
    state.viewChosen = true;
    save();
    state.changedAt = performance.now();
    if (await loadFrameInfo()) refreshAll('1');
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
    $('job').dataset.done = String(job.done);
    $('job').textContent = job.state === 'running' ? 'Rendering: ' + job.done + ' of ' + job.total + ' frames done…'
      : job.state === 'done' ? 'Written: ' + job.output : 'Failed: ' + job.message;
    if (job.state !== 'running') break;
  }
  $('render').disabled = false;
});

document.querySelectorAll('input[name=show]').forEach((radio) =>
  radio.addEventListener('change', () => { if (radio.checked) show(radio.value); }));
$('scale').addEventListener('change', () => { state.dragScale = $('scale').value; save(); });
$('focus-mode').addEventListener('change', save);
$('wipe').addEventListener('change', () => toggleWipe($('wipe').checked));
$('overlay-on').addEventListener('change', () => toggleOverlay($('overlay-on').checked));
$('exact').addEventListener('change', () => { state.exact = $('exact').checked; save(); refreshAll(null); });
$('layered').addEventListener('change', () => { state.layered = $('layered').checked; save(); refreshAll(null); });
$('radius-start').addEventListener('click', async () => {
  const p = state.params[1];
  state.params[1] = Array.isArray(p) ? p.map((k) => [k[0], k[1] > 0 ? k[1] : 10]) : 10;
  // And a thickness, unless the user chose one: the focal plane sharp.
  if (!state.chosen[2]) {
    const r = await api('/api/thickness', settings('1'));
    const found = r.ok ? (await r.json()).thickness : null;
    if (typeof found === 'number') state.params[2] = found;
  }
  paramsChanged('1');
});

function listKeys(box) {
  for (const [key, what] of KEYS) {
    const dt = document.createElement('dt'), dd = document.createElement('dd');
    dt.textContent = key; dd.textContent = what;
    box.append(dt, dd);
  }
}

async function start() {
  listKeys($('key-list'));
  listKeys($('help-keys'));
  const r = await api('/api/session');
  if (!r.ok) { showError(await failure(r)); return; }
  const s = await r.json();
  state.session = s;
  state.info = s;
  state.frame = s.frames[0];
  state.params = s.start;
  state.chosen = s.given.slice();
  state.dragScale = s.drag_scale;
  restore(s);
  $('scale').value = state.dragScale;
  $('input-name').textContent = s.input + ' (' + s.width + ' × ' + s.height +
    (s.sequence ? ', ' + s.frames.length + ' frames' : '') + (s.views.length > 1 ? ', ' + s.views.length + ' views' : '') + ')';
  $('render-to').textContent = 'Render writes ' + s.output;
  buildSliders(s.params, s.options, s.words);
  if (s.sequence) setupSequence(s.frames);
  setupViews(s.views);
  showValues();
  await loadFrameInfo();
  state.changedAt = performance.now();
  fit();
  clearTimeout(viewTimer);
  refreshAll('1');
  await new Promise((done) => {
    const wait = () => ($('picture').dataset.version ? done() : setTimeout(wait, 10));
    wait();
  });
  document.body.dataset.ready = '1';
}

start();
