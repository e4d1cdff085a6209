// Lighthouse (mobile emulation) and axe-core audits of a board's pages in
// Debian's chromium: one chromium for all pages, audited one after another.
//
// Environment: PALAVER_URL (loopback only), PALAVER_A11Y_BOARD (the board to
// audit), PALAVER_A11Y_PASSWORD (its administrator password),
// PALAVER_ROOT_PASSWORD (the Center's, default 4817), PALAVER_A11Y_LABEL (a
// name for the report), PALAVER_A11Y_ENFORCE=1 (fail below the thresholds:
// accessibility and best practices 95 everywhere, SEO 95 on the pages search
// engines should list; no serious or critical axe violation),
// PALAVER_A11Y_CENTER=1 (audit the Center's pages too), PALAVER_A11Y_DETAILS=1
// (name every failed audit, also of pages that pass), PALAVER_A11Y_PAGES
// (comma-separated page names: audit only these).
// Prints one line of scores per page; exit status 1 when a threshold fails.
import lighthouse from 'lighthouse';
import * as chromeLauncher from 'chrome-launcher';
import puppeteer from 'puppeteer-core';
import { createRequire } from 'node:module';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const base = process.env.PALAVER_URL ?? 'http://127.0.0.1:8080';
if (!/^http:\/\/(127\.\d+\.\d+\.\d+|localhost)(:\d+)?$/.test(base)) {
  throw new Error(`PALAVER_URL must be a loopback address, got ${base}`);
}
const board = process.env.PALAVER_A11Y_BOARD ?? 'demo';
const password = encodeURIComponent(process.env.PALAVER_A11Y_PASSWORD ?? 'demo');
const root = encodeURIComponent(process.env.PALAVER_ROOT_PASSWORD ?? '4817');
const label = process.env.PALAVER_A11Y_LABEL ?? 'modern';
const enforce = process.env.PALAVER_A11Y_ENFORCE === '1';
const cgi = `${base}/cgi-bin/Palaver.cgi?db=${board}`;

// [name, url, indexed: a page search engines should list]
const pages = [
  ['list', cgi, true],
  ['article', `${cgi}&mode=read&num=1`, true],
  ['search', `${cgi}&mode=list&fval=colours&fsubject=checked&ftext=checked`, true],
  ['compose', `${cgi}&mode=write`, false],
  ['reply', `${cgi}&mode=reply&num=1`, false],
  ['settings', `${cgi}&mode=admin&password=${password}`, false],
  ['statistics', `${cgi}&mode=stat`, false],
  ['error', `${cgi}&mode=read&num=9999`, false],
];
if (process.env.PALAVER_A11Y_CENTER === '1') {
  const center = `${base}/cgi-bin/PalaverAdmin.cgi`;
  pages.push(['center-login', center, false]);
  pages.push(['center-list', `${center}?mode=list&password=${root}`, false]);
  // The Center's pop-up windows: its two editors and the board's SYNC page
  // (VIEW, STAT and CONF open the board pages above).
  pages.push(['center-message', `${center}?mode=message&password=${root}`, false]);
  pages.push(['center-config', `${center}?mode=config&password=${root}`, false]);
  pages.push(['sync', `${cgi}&mode=sync&password=${password}`, false]);
}

if (process.env.PALAVER_A11Y_PAGES) {
  const only = process.env.PALAVER_A11Y_PAGES.split(',');
  pages.splice(0, pages.length, ...pages.filter(([name]) => only.includes(name)));
}

const profile = mkdtempSync(path.join(tmpdir(), 'palaver-lighthouse-'));
const chrome = await chromeLauncher.launch({
  chromePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  userDataDir: profile,
  chromeFlags: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage'],
});
const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${chrome.port}` });

async function axe(url) {
  const page = await browser.newPage();
  try {
    await page.setViewport({ width: 390, height: 844, isMobile: true });
    page.on('dialog', (d) => d.dismiss());
    await page.goto(url, { waitUntil: 'load' });
    await page.evaluate(axeSource);
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  } finally {
    await page.close();
  }
}

// Prints one page's line of scores, and what failed when a threshold
// fails; false when the page fails an enforced threshold.
function report(name, indexed, run, serious) {
  const cat = run.lhr.categories;
  const score = (c) => Math.round((c?.score ?? 0) * 100);
  const [a11y, best, seo] = [score(cat.accessibility), score(cat['best-practices']), score(cat.seo)];
  const line = `${label}: ${name.padEnd(15)} ${String(a11y).padEnd(5)} ${String(best).padEnd(5)} ${String(seo).padEnd(5)} ${serious.length}`;
  console.log(line);
  const problems = [];
  if (a11y < 95) problems.push('accessibility');
  if (best < 95) problems.push('best practices');
  if (indexed && seo < 95) problems.push('SEO');
  if (serious.length) problems.push('axe');
  if (!problems.length && process.env.PALAVER_A11Y_DETAILS !== '1') return true;
  for (const audit of Object.values(run.lhr.audits)) {
    if (audit.score === null || audit.score >= 1) continue;
    if (!['binary', 'numeric', 'metricSavings'].includes(audit.scoreDisplayMode)) continue;
    console.log(`    lighthouse: ${audit.id}: ${audit.title}`);
    for (const item of (audit.details?.items ?? []).slice(0, 3)) {
      const what = item.url ?? item.node?.snippet ?? item.source?.url;
      if (what) console.log(`      ${String(what).slice(0, 160)}`);
    }
  }
  for (const v of serious) {
    console.log(`    axe ${v.impact}: ${v.id}: ${v.help}`);
    for (const node of v.nodes.slice(0, 3)) console.log(`      ${node.html.slice(0, 160)}`);
  }
  if (!enforce || !problems.length) return true;
  console.log(`    FAIL ${name}: ${problems.join(', ')}`);
  return false;
}

const started = Date.now();
let failed = false;
console.log(`${label}: page            a11y  best  seo   axe(serious+critical)`);
try {
  // axe-core checks each page in a tab of its own while Lighthouse audits
  // the next one (never the same page at once: SYNC compacts the board).
  let previous = null;
  for (const [name, url, indexed] of [...pages, []]) {
    const axeOfPrevious = previous ? axe(previous.url) : null;
    const run = name ? await lighthouse(url, {
      port: chrome.port,
      output: 'json',
      logLevel: 'error',
      onlyCategories: ['accessibility', 'best-practices', 'seo'],
      // The pages are static and served from this machine: short quiet
      // windows and no full-page screenshot keep each audit to a few seconds
      // (no timing is scored in these categories).
      pauseAfterFcpMs: 0,
      pauseAfterLoadMs: 250,
      networkQuietThresholdMs: 250,
      cpuQuietThresholdMs: 250,
      disableFullPageScreenshot: true,
    }) : null;
    if (previous && !report(previous.name, previous.indexed, previous.run, await axeOfPrevious)) failed = true;
    previous = name ? { name, url, indexed, run } : null;
  }
} finally {
  browser.disconnect();
  await chrome.kill();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${label}: ${pages.length} pages in ${Math.round((Date.now() - started) / 1000)} s`);
process.exit(failed ? 1 : 0);
