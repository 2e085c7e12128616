// defocara view's page in headless Chromium: load it on the demo scene,
// Shift-click a ball, and check that the effect's info lines appear, the
// focal plane slider takes that ball's depth and the picture changes.
//
//   node view.test.mjs --defocara PATH --work DIR [--screenshot FILE] [--measure]
//
// --measure also times a slider change to the updated picture at 1080p.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const defocara = opt('--defocara');
const work = opt('--work') || mkdtempSync(join(tmpdir(), 'defocara-browser-'));
const screenshot = opt('--screenshot');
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

// Starts the viewer; resolves with its process and the URL it printed.
function startViewer(viewArgs) {
  const child = spawn(defocara, ['view', ...viewArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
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
function signature(page) {
  return page.evaluate(() => {
    const img = document.getElementById('picture');
    const c = document.createElement('canvas');
    c.width = 96; c.height = 54;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push(d[i] + d[i + 1] + d[i + 2]);
    return out;
  });
}

const meanDifference = (a, b) => a.reduce((s, v, i) => s + Math.abs(v - b[i]), 0) / a.length / 3;

async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 860 });
  page.on('pageerror', (e) => { failures++; console.log('FAILED: the page threw: ' + e.message); });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('picture').complete, { timeout: 30000 });
  return page;
}

async function clickTest(browser) {
  const scene = makeScene('scene.exr', '960,540');
  const { child, url } = await startViewer([scene, '--max-radius', '14', '--thickness', '0.5', '--focal-plane', '200']);
  try {
    const page = await openPage(browser, url);
    const decls = await page.$$eval('#sliders label', (ls) => ls.map((l) => l.textContent));
    check(decls.join('|') === 'Focal Plane|Maximun Radius|Focal Plane Thickness|Focal Bias',
      'the sliders carry the names the effect declared: ' + decls.join(', '));
    const before = await signature(page);
    const version = await page.$eval('#picture', (img) => img.dataset.version);

    // The blue ball of the demo scene, in picture pixels of the 960 x 540 frame.
    const box = await (await page.$('#picture')).boundingBox();
    const x = box.x + 708 / 960 * box.width, y = box.y + 195 / 540 * box.height;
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
    check(job === 'Written: ' + join(work, 'scene-defocused.exr') && existsSync(join(work, 'scene-defocused.exr')),
      'Render writes beside the input: ' + job);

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
