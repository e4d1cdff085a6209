// Script payloads in every field a visitor controls — name, e-mail, subject,
// text, attached file name — must show as text on every page that shows
// them, and no dialog may ever open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cgi, demoBoard, launch, shot } from './lib.mjs';

const marker = `x${Date.now().toString(36)}`;
const payloads = {
  pName: `"><script>alert(1)</script>`,
  pSubject: `${marker} '><img src=x onerror=alert(2)> "><svg onload=alert(3)>`,
  pText: `${marker} </textarea><script>alert(4)</script>\n<img src=x onerror=alert(5)>\n` +
    `javascript:alert(6) ')"; alert(7); ("`,
};
const fileName = `a'><img src=x onerror=alert(8)>.txt`;

test('script payloads stay text', { timeout: 180000 }, async (t) => {
  const { context, close } = await launch();
  const dialogs = [];
  const watch = (p) => p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  context.on('page', watch);
  const page = await context.newPage();
  watch(page);
  try {
    await t.test('post the payloads (a scripted form, past the fields\' length limits)', async () => {
      await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}`);
      for (let i = 0; i < 2; i++) {
        // The browser's own multipart encoding, as a submitted form sends it.
        const result = await page.evaluate(async ({ board, fields, fileName }) => {
          const form = new FormData();
          const plain = { db: board, mode: 'writesave', num: '0', page: '1', ftype: '6', fval: '',
            pEmail: '', pPassword: 'xss', ...fields };
          for (const [k, v] of Object.entries(plain)) form.append(k, v);
          form.append('pAttachFile', new File(['<script>alert(9)</script>'], fileName, { type: 'text/plain' }));
          const res = await fetch('Palaver.cgi', { method: 'POST', body: form });
          return { status: res.status, text: await res.text() };
        }, { board: demoBoard, fields: payloads, fileName });
        assert.equal(result.status, 200);
        assert.match(result.text, /http-equiv="refresh"/);
      }
    });

    const pages = [];
    await t.test('list page', async () => {
      await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}`);
      await page.getByText(marker).first().waitFor();
      assert.ok(await page.getByText('<script>alert(1)</script>').count() > 0, 'the name is not shown as text');
      await shot(page, 'xss-list');
      const href = await page.locator(`a[href*="mode=read"]`, { hasText: marker }).first().getAttribute('href');
      pages.push(href);
    });

    await t.test('article page, its download link and the quoted reply', async () => {
      await page.goto(new URL(pages[0], `${cgi}/`).toString());
      await page.getByText('</textarea><script>alert(4)</script>').first().waitFor();
      await shot(page, 'xss-read');
      await page.click('img[alt=Reply]');
      await page.locator('textarea[name=pText]').waitFor();
      assert.match(await page.inputValue('textarea[name=pText]'), /<\/textarea><script>alert\(4\)<\/script>/);
      assert.match(await page.inputValue('input[name=pSubject]'), /onerror=alert\(2\)/);
      await shot(page, 'xss-reply-form');
    });

    await t.test('search results with the payload highlighted', async () => {
      await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}&mode=list&ftype=7&fval=${encodeURIComponent('<script>')}`);
      await page.getByText(marker).first().waitFor();
      await shot(page, 'xss-search');
      await page.locator(`a[href*="mode=read"]`, { hasText: marker }).first().click();
      await page.locator('font[color=red]').first().waitFor();
      await shot(page, 'xss-search-read');
    });

    await t.test('hovering the links runs no script either', async () => {
      await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}`);
      const links = page.locator('a');
      const n = Math.min(await links.count(), 40);
      for (let i = 0; i < n; i++) await links.nth(i).hover({ timeout: 2000 }).catch(() => {});
    });

    await page.waitForTimeout(500);
    assert.deepEqual(dialogs, [], `dialogs opened: ${dialogs.join(' | ')}`);
  } finally {
    await close();
  }
});
