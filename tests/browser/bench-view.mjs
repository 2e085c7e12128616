// The viewer's latencies in headless Chromium, median of 15: a slider
// change (its "change" event, a full-scale picture) and a Shift-click focus
// to the updated picture shown, at 1080p and 4K, for one or more builds
// side by side (each run on the same frames in turn).
//
//   node bench-view.mjs --work DIR [--runs 15] NAME=PATH/TO/defocara ...
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const work = opt('--work', mkdtempSync(join(tmpdir(), 'defocara-bench-view-')));
const runs = Number(opt('--runs', '15'));
const builds = args.filter((a) => /^[^-][^=]*=/.test(a)).map((a) => a.split(/=(.*)/s).slice(0, 2));
if (!builds.length) { console.error('usage: node bench-view.mjs --work DIR NAME=defocara ...'); process.exit(2); }
mkdirSync(work, { recursive: true });

function scene(name, size) {
  const path = join(work, name);
  if (!existsSync(path)) {
    const r = spawnSync(builds[0][1], ['demo', '--scene-only', path, '--size', size], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stderr);
  }
  return path;
}

function startViewer(exe, viewArgs) {
  const child = spawn(exe, ['view', ...viewArgs], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (url) => resolve({ child, url }));
    child.once('exit', (code) => reject(new Error('defocara view ended with ' + code)));
  });
}

const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];

// Waits in the page for a newer full-scale picture than `version`; the time since `t0`.
const waitNewer = (page, version, t0) => page.evaluate((version, t0) => new Promise((resolve) => {
  const img = document.getElementById('picture');
  const wait = () => (img.dataset.version !== version && img.dataset.scale === '1' && img.complete
    ? resolve(performance.now() - t0) : setTimeout(wait, 1));
  wait();
}), version, t0);

async function measure(browser, exe, file) {
  const { child, url } = await startViewer(exe, [file, '--max-radius', '20', '--thickness', '0.5', '--focal-plane', '9']);
  const page = await browser.newPage();
  await page.setViewport({ width: 1600, height: 900 });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
  await new Promise((r) => setTimeout(r, 500));
  const slider = [], click = [];
  for (let i = 0; i < runs + 1; i++) {
    const version = await page.$eval('#picture', (img) => img.dataset.version);
    const t0 = await page.evaluate((i) => {
      const t = performance.now();
      const range = document.getElementById('param-1');
      range.value = String(5 + (i % 7) * 0.5);
      range.dispatchEvent(new Event('input'));
      range.dispatchEvent(new Event('change'));
      return t;
    }, i);
    const t = await waitNewer(page, version, t0);
    if (i) slider.push(t);  // the first warms up
  }
  const box = await (await page.$('#picture')).boundingBox();
  for (let i = 0; i < runs + 1; i++) {
    const version = await page.$eval('#picture', (img) => img.dataset.version);
    const t0 = await page.evaluate(() => performance.now());
    // Points on the frame's balls and floor, focused on in turn.
    const fx = [0.74, 0.3, 0.5, 0.6, 0.15][i % 5], fy = [0.36, 0.4, 0.8, 0.55, 0.7][i % 5];
    await page.keyboard.down('Shift');
    await page.mouse.click(box.x + fx * box.width, box.y + fy * box.height);
    await page.keyboard.up('Shift');
    const t = await waitNewer(page, version, t0);
    if (i) click.push(t);
  }
  await page.close();
  child.kill('SIGINT');
  return { slider: median(slider), click: median(click) };
}

const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'];
if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
const profile = mkdtempSync(join(tmpdir(), 'defocara-chromium-'));
const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: flags, userDataDir: profile });
try {
  for (const [label, file] of [['1080p', scene('hd.exr', '1920,1080')], ['4K', scene('uhd.exr', '3840,2160')]]) {
    for (const [name, exe] of builds) {
      const m = await measure(browser, exe, file);
      console.log(`${label} ${name}: slider change to picture ${m.slider.toFixed(1)} ms, Shift-click focus to picture ${m.click.toFixed(1)} ms (median of ${runs})`);
    }
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
