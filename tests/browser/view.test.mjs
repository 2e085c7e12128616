// defocara view's page in headless Chromium: load it on the demo scene,
// Shift-click a ball, and check that the effect's info lines appear, the
// focal plane slider takes that ball's depth and the picture changes.
//
// Then, one case each: the keys, 1:1 against render's own pixels, the hover
// readout against probe, the wipe and the overlay, a drag that ends where it
// began, the layout at two window sizes, and a 4K frame.
//
//   node view.test.mjs --defocara PATH --work DIR [--screenshot FILE] [--screenshots DIR] [--measure]
//
// --screenshots writes the README's pictures (1:1 and the wipe) there;
// --measure also times a slider change to the updated picture at 1080p
// (scripts/bench-view times more).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const defocara = opt('--defocara');
const work = opt('--work') || mkdtempSync(join(tmpdir(), 'defocara-browser-'));
const screenshot = opt('--screenshot');
const screenshots = opt('--screenshots');
const measure = args.includes('--measure');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!defocara) { console.error('usage: node view.test.mjs --defocara PATH --work DIR'); process.exit(2); }
mkdirSync(work, { recursive: true });

let failures = 0, passes = 0;
function check(ok, what) {
  if (ok) { passes++; console.log('ok: ' + what); } else { failures++; console.log('FAILED: ' + what); }
}

function makeScene(name, size) {
  const path = join(work, name);
  rmSync(join(work, name.replace('.exr', '-defocused.exr')), { force: true });
  const r = spawnSync(defocara, ['demo', '--scene-only', path, '--size', size], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('defocara demo failed: ' + r.stderr);
  return path;
}

// Starts the viewer (in the folder `cwd`, the work folder by default, as a
// user starts it beside the scene); resolves with its process and the URL
// it printed.
function startViewer(viewArgs, cwd = work) {
  const child = spawn(defocara, ['view', ...viewArgs], { stdio: ['ignore', 'pipe', 'inherit'], cwd });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (url) => resolve({ child, url }));
    child.once('exit', (code) => reject(new Error('defocara view ended with ' + code)));
    setTimeout(() => reject(new Error('defocara view printed no URL')), 30000);
  });
}

function stopViewer(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) { resolve(child.exitCode); return; }
    child.once('exit', (code) => resolve(code));
    child.kill('SIGINT');
  });
}

async function launch() {
  const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  const profile = mkdtempSync(join(tmpdir(), 'defocara-chromium-'));
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: flags, userDataDir: profile });
  return { browser, profile };
}

// A small grey-level signature of the picture as the page shows it.
function signature(page, id = 'picture') {
  return page.evaluate((id) => {
    const img = document.getElementById(id);
    const c = document.createElement('canvas');
    c.width = 96; c.height = 54;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push(d[i] + d[i + 1] + d[i + 2]);
    return out;
  }, id);
}

const meanDifference = (a, b) => a.reduce((s, v, i) => s + Math.abs(v - b[i]), 0) / a.length / 3;

async function openPage(browser, url, size = { width: 1400, height: 860 }) {
  const page = await browser.newPage();
  await page.setViewport(size);
  page.on('pageerror', (e) => { failures++; console.log('FAILED: the page threw: ' + e.message); });
  page.on('console', (m) => { if (m.type() === 'error') { failures++; console.log('FAILED: the console says: ' + m.text()); } });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('picture').complete, { timeout: 30000 });
  return page;
}

async function clickTest(browser) {
  makeScene('scene.exr', '960,540');
  // From the scene's own folder, by its name: what the page shows of the machine is what the user typed.
  const { child, url } = await startViewer(['scene.exr', '--max-radius', '14', '--thickness', '0.5', '--focal-plane', '200']);
  try {
    const page = await openPage(browser, url);
    const decls = await page.$$eval('#sliders label', (ls) => ls.map((l) => l.textContent));
    check(decls.join('|') === '--focal-plane|--max-radius|--thickness|--bias',
      'the sliders carry the command\'s option names: ' + decls.join(', '));
    const span = await page.$eval('#param-1', (r) => [Number(r.min), Number(r.max)]);
    check(span[0] > 2 && span[0] < 2.5 && span[1] === 400, 'the focal plane slider spans the frame\'s depths: ' + span);
    const before = await signature(page);
    const version = await page.$eval('#picture', (img) => img.dataset.version);

    // The blue ball of the demo scene, in picture pixels of the 960 x 540 frame.
    const [x, y] = await screenPoint(page, 708, 195);
    await page.keyboard.down('Shift');
    await page.mouse.click(x, y);
    await page.keyboard.up('Shift');
    await page.waitForFunction(() => /^Depth /.test(document.getElementById('info2').textContent), { timeout: 20000 });
    const info1 = await page.$eval('#info1', (e) => e.textContent);
    const info2 = await page.$eval('#info2', (e) => e.textContent);
    check(/^Layer Coordinates: 70[0-9], 19[0-9]$/.test(info1), 'the first info line shows the click: ' + info1);
    const depth = Number(info2.replace('Depth ', ''));
    check(depth > 9 && depth < 11, 'the second info line shows the blue ball\'s depth: ' + info2);

    await page.waitForFunction((v) => document.getElementById('picture').dataset.version !== v &&
      document.getElementById('picture').complete && document.getElementById('picture').dataset.scale === '1',
    { timeout: 20000 }, version);
    const focal = Number(await page.$eval('#param-1-value', (e) => e.value));
    const range = Number(await page.$eval('#param-1', (e) => e.value));
    check(Math.abs(focal - depth) <= 0.006, 'the focal plane slider moved to the ball\'s depth: ' + focal);
    check(Math.abs(range - depth) <= 0.01, 'the focal plane range slider moved too: ' + range);
    await new Promise((r) => setTimeout(r, 100));
    const after = await signature(page);
    const diff = meanDifference(before, after);
    check(diff > 1, 'the picture changed after focusing (mean difference ' + diff.toFixed(2) + ' levels)');

    // The depth toggle: near light, far dark, with its range.
    await page.click('#show-depth');
    await page.waitForFunction(() => /near .* to far/.test(document.getElementById('depth-range').textContent), { timeout: 20000 });
    check(true, 'the depth shows its range: ' + await page.$eval('#depth-range', (e) => e.textContent));
    await page.click('input[name=show][value=defocused]');

    const line = await (async () => { await page.click('#copy'); await page.waitForFunction(() => document.getElementById('command').textContent !== ''); return page.$eval('#command', (e) => e.textContent); })();
    const keyed = Number((/--focal-plane=(\S+)/.exec(line) || [])[1]);
    check(line.startsWith('defocara render ') && Math.abs(keyed - focal) < 0.006, 'Copy command gives the render line: ' + line);

    await page.click('#render');
    await page.waitForFunction(() => /^(Written|Failed)/.test(document.getElementById('job').textContent), { timeout: 60000 });
    const job = await page.$eval('#job', (e) => e.textContent);
    check(job === 'Written: scene-defocused.exr' && existsSync(join(work, 'scene-defocused.exr')),
      'Render writes beside the input: ' + job);
    const title = await page.$eval('#input-name', (e) => e.textContent);
    check(!title.includes(work), 'the page names the input as it was given: ' + title);

    if (screenshot) {
      await new Promise((r) => setTimeout(r, 200));
      mkdirSync(dirname(screenshot), { recursive: true });
      await page.screenshot({ path: screenshot });
      console.log('screenshot: ' + screenshot);
    }
    await page.close();
  } finally {
    check(await stopViewer(child) === 0, 'Ctrl-C stops the viewer cleanly');
  }
}

// Where frame pixel (px, py) lies on screen now.
async function screenPoint(page, px, py) {
  const r = await page.evaluate((px, py) => {
    const v = document.getElementById('viewport').getBoundingClientRect(), d = state.info.data_window;
    return [v.left + (px + 0.5 + d[0] - state.ox) * state.zoom, v.top + (py + 0.5 + d[1] - state.oy) * state.zoom];
  }, px, py);
  return r;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for a newer picture than `version` (of `kind` when given) at full scale, decoded.
const newerPicture = (page, version, kind) => page.waitForFunction((v, kind) => {
  const img = document.getElementById('picture');
  return img.dataset.version !== v && img.complete && img.dataset.scale === '1' && (!kind || img.dataset.kind === kind);
}, { timeout: 20000 }, version, kind);
const versionOf = (page) => page.$eval('#picture', (img) => img.dataset.version);
const key = async (page, k) => { await page.keyboard.press(k); await sleep(80); };

// The pixels of an image in the page (by element id, or a data URL) over a region.
const pixels = (page, source, region) => page.evaluate(async (source, region) => {
  const img = source.startsWith('data:') ? Object.assign(new Image(), { src: source }) : document.getElementById(source);
  await img.decode();
  const c = document.createElement('canvas');
  c.width = region[2]; c.height = region[3];
  const g = c.getContext('2d');
  g.drawImage(img, source.startsWith('data:') ? -region[0] : 0, source.startsWith('data:') ? -region[1] : 0);
  return Array.from(g.getImageData(0, 0, c.width, c.height).data);
}, source, region);

// What the page was doing, for a case that failed: the pictures asked for
// and shown, the newest picture's attributes and what the page says.
const pageState = (page) => page.evaluate(() => {
  const img = document.getElementById('picture');
  return JSON.stringify({ asked: seq, shown: shownSeq, picture: Object.assign({}, img.dataset, { complete: img.complete }),
    lastScale, zoom: state.zoom, status: document.getElementById('status').textContent,
    error: (document.getElementById('error') || {}).textContent });
}).catch((e) => 'unknown (' + e.message + ')');

// The cases on the demo scene, each on the page as the last left it.
async function casesTest(browser) {
  const folder = join(work, 'cases');  // the scene's own folder, as the README's pictures show it
  mkdirSync(folder, { recursive: true });
  const scene = makeScene('cases/scene.exr', '960,540');
  const view = ['--max-radius', '14', '--thickness', '0.5', '--focal-plane', '9.6'];
  const { child, url } = await startViewer(['scene.exr', ...view], folder);
  try {
    const page = await openPage(browser, url);
    const cases = [
      ['the keys zoom, fit, switch the depth, wipe, overlay and help', async () => {
        await key(page, '1');
        const one = await page.evaluate(() => state.zoom);
        await key(page, '+');
        const more = await page.evaluate(() => state.zoom);
        await key(page, '-'); await key(page, '-');
        const less = await page.evaluate(() => state.zoom);
        await key(page, 'f');
        const fitted = await page.evaluate(() => state.fitted);
        let v = await versionOf(page);
        await key(page, 'd');
        await newerPicture(page, v, 'depth');
        v = await versionOf(page);
        await key(page, 'd');
        await newerPicture(page, v, 'defocused');
        await key(page, 'w');
        const wipe = await page.$eval('#sharp', (e) => !e.hidden);
        await key(page, 'w'); await key(page, 'o');
        const overlay = await page.$eval('#overlay', (e) => !e.hidden);
        await key(page, 'o'); await key(page, '?');
        const help = await page.$eval('#help', (e) => !e.hidden);
        await key(page, '?');
        const listed = await page.$$eval('#key-list dt', (d) => d.length);
        return one === 1 && more > 1 && less < 1 && fitted && wipe && overlay && help && listed >= 10;
      }],
      ['at 1:1 the exact picture is the crop render writes', async () => {
        // The version before the exact picture is asked for: on a busy
        // machine it may be shown before '1' is pressed (at 1:1 already, it
        // asks for nothing new).
        let v = await versionOf(page);
        await page.click('#exact');
        const [x, y] = await screenPoint(page, 708, 195);
        await page.mouse.move(x, y);
        await page.keyboard.press('1');
        await newerPicture(page, v);
        await page.waitForFunction(() => { const p = document.getElementById('picture');
          const r = p.dataset.region.split(',').map(Number), o = p.dataset.out.split(',').map(Number);
          return r[2] === o[0] && r[3] === o[1] && p.src.startsWith('blob:'); }, { timeout: 20000 });
        await sleep(200);
        const region = (await page.$eval('#picture', (p) => p.dataset.region)).split(',').map(Number);
        const cmd = await (await page.evaluate(async () => (await api('/api/command', settings('1'))).json()));
        const ref = join(work, 'one-to-one.png');
        const argv = cmd.argv.slice(1); argv[2] = ref;
        const r = spawnSync(defocara, argv, { encoding: 'utf8', cwd: folder });
        if (r.status !== 0) throw new Error('render failed: ' + r.stderr);
        const crop = [region[0], region[1], Math.min(region[2], 200), Math.min(region[3], 120)];
        const shown = await pixels(page, 'picture', [0, 0, crop[2], crop[3]]);
        const wanted = await pixels(page, 'data:image/png;base64,' + readFileSync(ref).toString('base64'), crop);
        let worst = 0;
        for (let i = 0; i < shown.length; i++) worst = Math.max(worst, Math.abs(shown[i] - wanted[i]));
        console.log('  1:1 region ' + crop + ', largest difference ' + worst);
        if (screenshots) { mkdirSync(screenshots, { recursive: true }); await page.screenshot({ path: join(screenshots, 'view-1to1.png') }); }
        await page.click('#exact');
        return worst === 0 && crop[2] > 50;
      }],
      ['the hover readout equals probe at three pixels', async () => {
        await key(page, 'f');
        await sleep(200);
        for (const [px, py] of [[708, 195], [100, 500], [480, 60]]) {
          const probe = spawnSync(defocara, ['probe', scene, '--at', px + ',' + py], { encoding: 'utf8' }).stdout.trim().split('\n');
          const [x, y] = await screenPoint(page, px, py);
          await page.mouse.move(x, y);
          try {
            await page.waitForFunction((l) => document.getElementById('info1').textContent === l[0] &&
              document.getElementById('info2').textContent === l[1] && /blur/.test(document.getElementById('info3').textContent),
            { timeout: 5000 }, probe);
          } catch (e) { console.log('  at ' + px + ',' + py + ': ' + await page.$eval('#info', (e) => e.innerText) + ' / probe: ' + probe); return false; }
        }
        return true;
      }],
      ['the wipe shows the sharp frame left of the divider, and the overlay tints', async () => {
        await key(page, 'w');
        await page.waitForFunction(() => document.getElementById('sharp').complete && document.getElementById('sharp').src, { timeout: 20000 });
        await sleep(300);
        const plain = await signature(page), sharp = await signature(page, 'sharp');
        const clip = await page.$eval('#sharp', (e) => [e.style.clipPath, e.getBoundingClientRect().width,
          document.getElementById('divider').getBoundingClientRect().left - e.getBoundingClientRect().left]);
        if (screenshots) await page.screenshot({ path: join(screenshots, 'view-wipe.png') });
        await key(page, 'w');
        await key(page, 'o');
        await page.waitForFunction(() => document.getElementById('overlay').complete && document.getElementById('overlay').src, { timeout: 20000 });
        await sleep(300);
        const tinted = await page.evaluate(() => {
          const c = document.createElement('canvas'), img = document.getElementById('overlay');
          c.width = 96; c.height = 54;
          c.getContext('2d').drawImage(img, 0, 0, 96, 54);
          const d = c.getContext('2d').getImageData(0, 0, 96, 54).data;
          let alpha = 0;
          for (let i = 3; i < d.length; i += 4) alpha += d[i];
          return alpha / (d.length / 4);
        });
        await key(page, 'o');
        const differs = meanDifference(plain, sharp);
        const cut = Number((/calc\(100% - ([0-9.]+)px\)/.exec(clip[0]) || [])[1]);
        console.log('  wipe: sharp differs by ' + differs.toFixed(2) + ' levels, shown left of ' + cut.toFixed(0) + ' px (divider at ' +
          clip[2].toFixed(0) + ' of ' + clip[1].toFixed(0) + '); overlay mean alpha ' + tinted.toFixed(1));
        return differs > 1 && Math.abs(cut - clip[2]) < 2 && tinted > 40;
      }],
      ['with Layered, the overlay\'s legend names each layer the render cut; without, it goes', async () => {
        await page.click('#layered');
        await key(page, 'o');
        try {
          await page.waitForFunction(() => { const l = document.getElementById('layers-legend');
            return !l.hidden && l.children.length >= 2; }, { timeout: 60000 });
        } catch (e) { console.log('  no legend: ' + await page.$eval('#status', (e) => e.textContent)); return false; }
        const rows = await page.$eval('#layers-legend', (e) => [...e.children].map((c) => c.textContent.trim()));
        const swatches = await page.$$eval('#layers-legend .swatch', (s) => s.map((e) => e.style.background));
        await page.click('#layered');
        let gone = true;
        try { await page.waitForFunction(() => document.getElementById('layers-legend').hidden, { timeout: 30000 }); } catch (e) { gone = false; }
        await key(page, 'o');
        console.log('  legend: ' + rows.join(' | '));
        return rows.every((r) => /^(near|in focus|far) .* px$/.test(r)) && new Set(swatches).size === rows.length && gone;
      }],
      ['auto drags at full scale while the frame renders fast, else at half; the change after asks for nothing', async () => {
        const renders = () => page.evaluate(async () => (await (await api('/api/status')).json()).renders);
        // Until the newest picture asked for is shown (a slow build's renders
        // may still be on their way from the case before).
        const settled = () => page.waitForFunction(() => { const img = document.getElementById('picture');
          return img.dataset.version === String(seq.picture) && img.complete && img.dataset.scale === '1'; }, { timeout: 30000 });
        // One drag step with the last full render taken as fast or slow: the scale it asks for.
        const step = (fast, value) => page.evaluate((fast, value) => {
          state.fullMs = fast ? 10 : 1000;
          const range = document.getElementById('param-2');
          range.value = String(value);
          range.dispatchEvent(new Event('input'));
          return lastScale;
        }, fast, value);
        await settled();
        const slow = await step(false, 11);
        await settled();  // the full picture once the drag settles
        const before = await renders();
        const fast = await step(true, 12);
        await page.$eval('#param-2', (r) => r.dispatchEvent(new Event('change')));
        await sleep(400);
        await settled();
        const after = await renders();
        console.log(`  auto: a slow frame drags at ${slow}, a fast one at ${fast}; renders for the step and its change: ${after - before}`);
        return slow === '1/2' && fast === '1' && after - before === 1;
      }],
      ['a drag that ends where it began ends at full scale', async () => {
        const handle = await page.$('#param-2');
        const b = await handle.boundingBox();
        const value = await page.$eval('#param-2', (r) => Number(r.value));
        const at = b.x + (value / 100) * b.width, y = b.y + b.height / 2;
        await page.mouse.move(at, y);
        await page.mouse.down();
        for (let i = 1; i <= 5; i++) { await page.mouse.move(at + i * 12, y); await sleep(30); }
        for (let i = 4; i >= 0; i--) { await page.mouse.move(at + i * 12, y); await sleep(30); }
        await page.mouse.up();
        await page.waitForFunction(() => document.getElementById('picture').dataset.scale === '1' &&
          /^full scale/.test(document.getElementById('status').textContent), { timeout: 5000 });
        return true;
      }],
    ];
    for (const [what, run] of cases) {
      try { check(await run(), what); } catch (e) { check(false, what + ': ' + (e.stack || e) + '\n  the page: ' + await pageState(page)); }
    }
    await page.close();
    for (const size of [{ width: 1280, height: 800 }, { width: 1600, height: 900 }]) {
      const p = await openPage(browser, url, size);
      const bottom = await p.$eval('#info3', (e) => e.getBoundingClientRect().bottom);
      const pic = await p.$eval('#data-window', (e) => { const r = e.getBoundingClientRect(); return { right: r.right, bottom: r.bottom }; });
      check(bottom <= size.height && pic.right <= size.width && pic.bottom <= bottom, 'at ' + size.width + '×' + size.height + ' the info lines stay on screen (bottom ' + bottom.toFixed(0) + ')');
      const buttons = await p.$$eval('#copy, #render', (bs) => bs.map((b) => { const r = b.getBoundingClientRect(); return [r.top, r.bottom]; }));
      check(buttons.every(([top, low]) => top >= 0 && low <= size.height),
        'at ' + size.width + '×' + size.height + ' Render and Copy command are in view: ' + JSON.stringify(buttons));
      await p.close();
    }
  } finally {
    await stopViewer(child);
  }
}

// The first picture right: started with a radius alone, the page shows the
// thickness the command finds, spans the thickness slider over the frame's
// depths and names the sliders in the command's words; a Shift-click keeps
// the ball clicked on sharp (the readout says so at once, without a move),
// the copied line carries the thickness, "Start at radius 10" finds one
// too, and a reload keeps what was chosen.
async function firstPictureTest(browser) {
  makeScene('first.exr', '960,540');
  const { child, url } = await startViewer(['first.exr', '--max-radius', '10']);
  try {
    const page = await openPage(browser, url);
    const span = await page.$eval('#param-3', (r) => [Number(r.min), Number(r.max)]);
    check(span[0] === 0 && span[1] > 300 && span[1] < 400, 'the thickness slider spans the frame\'s depths: ' + span);
    const text = await page.evaluate(() => { const i = document.getElementById('info'); i.hidden = true;
      const t = document.body.innerText; i.hidden = false; return t; });
    check(!/Maximun|Focal Plane Thickness|Focal Bias/.test(text), 'the page names the sliders in the command\'s words, the effect\'s only in its info lines');
    const version = await versionOf(page);
    const [x, y] = await screenPoint(page, 708, 195);
    await page.keyboard.down('Shift');
    await page.mouse.click(x, y);
    await page.keyboard.up('Shift');
    await newerPicture(page, version);
    await page.waitForFunction(() => /blur/.test(document.getElementById('info3').textContent) &&
      document.getElementById('info').dataset.amount === '0', { timeout: 5000 }).catch(() => {});
    const readout = await page.$eval('#info3', (e) => e.textContent);
    check(/blur 0\.0 %/.test(readout), 'after the focus click the readout says the ball is sharp: ' + readout);
    const thickness = await page.evaluate(() => state.params[2]);
    check(thickness > 0, 'the click found a thickness: ' + thickness);
    await page.click('#copy');
    await page.waitForFunction(() => document.getElementById('command').textContent !== '');
    const line = await page.$eval('#command', (e) => e.textContent);
    check(line.startsWith('defocara render first.exr first-defocused.exr ') && line.includes('--thickness=' + thickness),
      'the copied line names the input as given and carries the thickness: ' + line);
    await page.evaluate(() => { const n = document.getElementById('param-2-value'); n.value = '0'; n.dispatchEvent(new Event('change')); });
    await page.evaluate(() => { state.chosen[2] = false; state.params[2] = 0; });
    await page.click('#radius-start');
    await page.waitForFunction(() => state.params[1] === 10 && state.params[2] > 0, { timeout: 5000 })
      .then(() => check(true, '"Start at radius 10" finds a thickness too'))
      .catch(async () => check(false, '"Start at radius 10" finds a thickness too: ' + JSON.stringify(await page.evaluate(() => state.params))));
    const before = await page.evaluate(() => JSON.stringify(state.params));
    await page.click('#overlay-on');
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
    const after = await page.evaluate(() => [JSON.stringify(state.params), state.overlay, document.getElementById('overlay-on').checked]);
    check(after[0] === before && after[1] && after[2], 'a reload keeps the sliders and the overlay: ' + after);
    await page.close();
  } finally {
    await stopViewer(child);
  }
}

// The Lens toggle: started with --lens the page renders with the command's
// own lens (the copied line says so), shows the aperture's shape, and the
// readout gives the CoC under the cursor; a Shift-click focuses the lens;
// unticked, the effect renders again.
async function lensTest(browser) {
  makeScene('lens.exr', '480,270');
  const { child, url } = await startViewer(['lens.exr', '--lens', '--fstop', '2', '--focal-length', '50',
    '--focus-distance', '8']);
  try {
    const page = await openPage(browser, url);
    check(await page.$eval('#lens', (e) => e.checked) && !(await page.$eval('#lens-settings', (e) => e.hidden)),
      'started with --lens, the lens is ticked and shows its camera');
    check(await page.$eval('#lens-fstop', (e) => e.value) === '2', 'the f-stop the viewer was started with');
    await page.waitForFunction(() => document.getElementById('lens-picture').naturalWidth === 64, { timeout: 30000 })
      .then(() => check(true, 'the aperture\'s shape is shown'))
      .catch(() => check(false, 'the aperture\'s shape is shown'));
    const [x, y] = await screenPoint(page, 354, 98);
    let version = await versionOf(page);
    await page.keyboard.down('Shift');
    await page.mouse.click(x, y);
    await page.keyboard.up('Shift');
    await newerPicture(page, version);
    await page.waitForFunction(() => /lens CoC 0\.0\d px/.test(document.getElementById('info3').textContent), { timeout: 5000 }).catch(() => {});
    const readout = await page.$eval('#info3', (e) => e.textContent);
    check(/lens CoC 0\.0\d px, in focus/.test(readout), 'a Shift-click focuses the lens there, the readout in pixels: ' + readout);
    await page.click('#copy');
    await page.waitForFunction(() => /--lens/.test(document.getElementById('command').textContent), { timeout: 5000 }).catch(() => {});
    const line = await page.$eval('#command', (e) => e.textContent);
    check(/ --lens --fstop=2 --focal-length=50 --focus-distance=\d/.test(line) && !/--max-radius/.test(line),
      'the copied line renders with the lens, not the effect\'s sliders: ' + line);
    version = await versionOf(page);
    await page.click('#lens');
    await newerPicture(page, version);
    check(await page.$eval('#lens-settings', (e) => e.hidden), 'unticked, the lens\'s settings are hidden');
    await page.close();
  } finally {
    await stopViewer(child);
  }
}

// Two pictures asked for in turn, the first reaching the viewer after the
// second while a render is under way: the viewer supersedes the second (it
// takes requests in the order they come), and the page still shows the
// newest it asked for.
async function orderTest(browser) {
  const scene = makeScene('order.exr', '480,270');
  const { child, url } = await startViewer([scene, '--max-radius', '8', '--thickness', '0.5', '--render-delay', '300']);
  try {
    const page = await openPage(browser, url);
    await page.setRequestInterception(true);
    let hold = 0;
    page.on('request', (r) => {
      if (hold > 0 && r.url().endsWith('/api/render')) { hold--; setTimeout(() => r.continue(), 200); } else r.continue();
    });
    const slide = (value) => page.evaluate((value) => {
      const r = document.getElementById('param-2'); r.value = String(value); r.dispatchEvent(new Event('change'));
    }, value);
    await slide(3);  // a render under way
    await sleep(50);
    hold = 1;
    await slide(4);  // held on its way
    await sleep(20);
    await slide(5);  // waits behind the first, then is superseded by the one held
    await page.waitForFunction(() => document.getElementById('picture').dataset.version === String(seq.picture),
      { timeout: 10000 });
    check(true, 'a picture asked for first and arriving last does not keep the newest from showing');
    await page.close();
  } catch (e) {
    check(false, 'a picture asked for first and arriving last does not keep the newest from showing: ' + e.message);
  } finally {
    await stopViewer(child);
  }
}

// A 4K frame loads and answers a slider change (bounded generously: the
// targets are scripts/bench-view's).
async function bigFrameTest(browser) {
  const scene = makeScene('uhd.exr', '3840,2160');
  const { child, url } = await startViewer([scene, '--max-radius', '20', '--thickness', '0.5']);
  try {
    const page = await openPage(browser, url);
    const v = await versionOf(page);
    const t0 = Date.now();
    await page.evaluate(() => { const r = document.getElementById('param-1'); r.value = '9'; r.dispatchEvent(new Event('change')); });
    await newerPicture(page, v);
    const out = await page.$eval('#picture', (p) => p.dataset.out.split(',').map(Number));
    check(Date.now() - t0 < 10000 && out[0] < 3840, 'a 4K frame answers a slider change with a picture of the window\'s size (' +
      out + ', ' + (Date.now() - t0) + ' ms)');
    await page.close();
  } finally {
    await stopViewer(child);
  }
}

// The time from a slider change to the updated picture shown, at 1080p.
async function measureTest(browser) {
  const scene = makeScene('hd.exr', '1920,1080');
  const { child, url } = await startViewer([scene, '--max-radius', '20', '--thickness', '0.5', '--focal-plane', '9']);
  try {
    const page = await openPage(browser, url);
    for (const [scale, event] of [['1', 'change'], ['1/2', 'input'], ['1/4', 'input']]) {
      await page.select('#scale', scale);
      const times = [];
      for (let i = 0; i < 15; i++) {
        const t = await page.evaluate((event, i, scale) => new Promise((resolve) => {
          const img = document.getElementById('picture'), range = document.getElementById('param-1');
          const version = img.dataset.version;
          range.value = String(5 + (i % 7));
          range.dispatchEvent(new Event(event));
          const wait = () => (img.dataset.version !== version && img.complete && img.dataset.latency &&
            img.dataset.scale === scale ? resolve([Number(img.dataset.latency), Number(img.dataset.renderMs)]) : setTimeout(wait, 1));
          wait();
        }), event, i, scale);
        times.push(t);
      }
      const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
      const shown = times.map((t) => t[0]), server = times.map((t) => t[1]);
      console.log(`1080p, ${scale} scale: slider change to picture shown: median ${median(shown).toFixed(1)} ms ` +
        `(fastest ${Math.min(...shown).toFixed(1)}, slowest ${Math.max(...shown).toFixed(1)}); ` +
        `render and encode on the server: median ${median(server).toFixed(1)} ms`);
    }
    await page.close();
  } finally {
    await stopViewer(child);
  }
}

const { browser, profile } = await launch();
try {
  await clickTest(browser);
  await firstPictureTest(browser);
  await lensTest(browser);
  await casesTest(browser);
  await orderTest(browser);
  await bigFrameTest(browser);
  if (measure) await measureTest(browser);
} catch (e) {
  failures++;
  console.log('FAILED: ' + (e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
