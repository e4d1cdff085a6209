// Shared pieces of the browser tests: Debian's chromium driven by
// playwright-core against a Palaver site served by lighttpd on 127.0.0.1.
//
// Environment: PALAVER_URL (e.g. http://127.0.0.1:18080), PALAVER_ROOT_PASSWORD
// (the Center's current root password, default 4817), PALAVER_DEMO_BOARD
// (a configured board, default demo), PALAVER_SHOTS (screenshot folder,
// default test-output/browser under the project).
import { chromium } from 'playwright-core';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const baseUrl = process.env.PALAVER_URL ?? 'http://127.0.0.1:8080';
if (!/^http:\/\/(127\.\d+\.\d+\.\d+|localhost)(:\d+)?$/.test(baseUrl)) {
  throw new Error(`PALAVER_URL must be a loopback address, got ${baseUrl}`);
}
export const cgi = `${baseUrl}/cgi-bin`;
export const rootPassword = process.env.PALAVER_ROOT_PASSWORD ?? '4817';
export const demoBoard = process.env.PALAVER_DEMO_BOARD ?? 'demo';
export const shotDir = process.env.PALAVER_SHOTS
  ?? path.join(here, '..', '..', 'test-output', 'browser');

// A headless chromium with a fresh profile and no background traffic.
export async function launch() {
  const profile = mkdtempSync(path.join(tmpdir(), 'palaver-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 900, height: 700 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
    timeout: 60000,
  });
  context.setDefaultTimeout(15000);
  // Anything but our own server is refused, so a page can never reach out.
  await context.route(/^(?!http:\/\/(127\.0\.0\.1|localhost)[:/])/, (route) => route.abort());
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

let shotNumber = 0;
export async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  shotNumber += 1;
  const file = path.join(shotDir, `${String(shotNumber).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
