// The modern pages in chromium: no page scrolls sideways at 320x640,
// 390x844 or 1280x800 on a board holding a 200-character word, a wide
// uploaded image and a long pre-formatted line; and the board is read,
// searched, posted to, answered, modified and deleted with the keyboard alone
// (Tab and Enter, typing into the fields). Screenshots modern-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { cgi, launch, rootPassword, shot } from './lib.mjs';

const board = `mo${Date.now().toString(36)}`;
const boardPassword = 'mopass';
const longWord = 'W'.repeat(200);
const longLine = 'pre-formatted '.repeat(40).trim();
const viewports = [[320, 640], [390, 844], [1280, 800]];

// A PNG of width x height in two colours (no image library needed).
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0); header.writeUInt32BE(height, 4);
  header[8] = 8; header[9] = 2; // 8-bit RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set(x % 200 < 100 ? [31, 78, 140] : [240, 200, 80], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Presses Tab until the focused element matches, then returns. Fails after
// 80 presses.
async function tabTo(page, description, matches) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(matches)) return;
  }
  assert.fail(`Tab never reached ${description} on ${page.url()}`);
}
const focused = {
  link: (alt) => new Function(`const a = document.activeElement; return a && a.tagName === 'A' && !!a.querySelector('img[alt="${alt}"]');`),
  linkText: (text) => new Function(`const a = document.activeElement; return a && a.tagName === 'A' && a.textContent.includes(${JSON.stringify(text)});`),
  field: (name) => new Function(`const a = document.activeElement; return a && a.name === ${JSON.stringify(name)};`),
  submit: () => new Function(`const a = document.activeElement; return a && a.type === 'submit';`),
};

// Types into the compose form's fields by keyboard, waits out the spam
// guard's minimum seconds, and sends it with Enter on the submit button.
async function composeByKeyboard(page, fields, opened) {
  for (const [name, text] of fields) {
    await tabTo(page, name, focused.field(name));
    await page.keyboard.press('ControlOrMeta+a');
    await page.keyboard.type(text);
  }
  const wait = opened + 3500 - Date.now();
  if (wait > 0) await page.waitForTimeout(wait);
  await tabTo(page, 'the submit button', focused.submit());
  await Promise.all([page.waitForURL(/mode=list/), page.keyboard.press('Enter')]);
}

async function noSidewaysScroll(page, name) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, width: window.innerWidth,
  }));
  assert.equal(scroll, width, `${name}: page is ${scroll} px wide in a ${width} px viewport`);
}

test('modern pages: narrow screens and the keyboard', { timeout: 300000 }, async (t) => {
  const { context, close } = await launch();
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  const boardUrl = `${cgi}/Palaver.cgi?db=${board}`;
  try {
    await t.test('a new board of the UTF-8 site is modern', async () => {
      const created = await context.request.post(`${cgi}/PalaverAdmin.cgi`, {
        form: { mode: 'create', db: board, password: rootPassword },
      });
      assert.equal(created.status(), 200);
      await page.goto(`${boardUrl}&mode=admin`);
      await page.fill('input[name=cPassword]', boardPassword);
      await page.fill('input[name=cPassword2]', boardPassword);
      await page.fill('input[name=cAdminName]', 'Modern Admin');
      await page.fill('input[name=cAdminEmail]', 'admin@example.com');
      await page.fill('input[name=cTitle]', 'Modern board');
      await page.check('input[name=cHtmlAccept][value=true]');
      await page.check('input[name=cMailToAdmin][value=false]');
      await page.check('input[name=cMailToSender][value=false]');
      assert.ok(await page.isChecked('input[name=cPageStyle][value=modern]'));
      assert.ok(await page.isChecked('input[name=cSpamGuard][value=true]'));
      await Promise.all([page.waitForURL(/mode=list/), page.click('input[type=submit]')]);
      const html = await page.content();
      assert.match(html, /^<!DOCTYPE html><html lang="(en|ko|ja)">/);
    });

    await t.test('post the long word, the wide image and the pre-formatted line', async () => {
      const posts = [
        { subject: 'Long word', text: `A word of 200 characters: ${longWord}` },
        { subject: 'Wide image', text: 'An image 2400 pixels wide.', image: true },
        { subject: 'Preformatted', text: `<pre>${longLine}</pre>` },
      ];
      for (const post of posts) {
        await page.goto(`${boardUrl}&mode=write`);
        const opened = Date.now();
        await page.fill('input[name=pName]', 'Setup');
        await page.fill('input[name=pSubject]', post.subject);
        await page.fill('input[name=pPassword]', 'pw');
        await page.fill('textarea[name=pText]', post.text);
        if (post.image) {
          await page.setInputFiles('input[name=pAttachFile]',
            { name: 'wide.png', mimeType: 'image/png', buffer: png(2400, 120) });
        }
        await page.waitForTimeout(Math.max(0, opened + 3500 - Date.now()));
        await Promise.all([page.waitForURL(/mode=list/), page.click('input[type=submit]')]);
      }
    });

    await t.test('no page scrolls sideways', async () => {
      const pages = [
        ['list', boardUrl],
        ['word', `${boardUrl}&mode=read&num=1`],
        ['image', `${boardUrl}&mode=read&num=2`],
        ['pre', `${boardUrl}&mode=read&num=3`],
        ['search', `${boardUrl}&fval=Long&fsubject=checked`],
        ['compose', `${boardUrl}&mode=write`],
        ['reply', `${boardUrl}&mode=reply&num=1`],
        ['settings', `${boardUrl}&mode=admin&password=${boardPassword}`],
        ['statistics', `${boardUrl}&mode=stat`],
        ['error', `${boardUrl}&mode=read&num=999`],
      ];
      for (const [width, height] of viewports) {
        await page.setViewportSize({ width, height });
        for (const [name, url] of pages) {
          await page.goto(url);
          await noSidewaysScroll(page, `${name} at ${width}x${height}`);
          if (width !== 390 && ['list', 'word', 'image', 'pre', 'compose', 'settings'].includes(name))
            await shot(page, `modern-${name}-${width}`);
        }
      }
      // The image keeps its proportions inside the page.
      await page.setViewportSize({ width: 320, height: 640 });
      await page.goto(`${boardUrl}&mode=read&num=2`);
      const img = await page.locator('img[src*="wide.png"]').boundingBox();
      assert.ok(img && img.width <= 320 && img.height < 40, JSON.stringify(img));
    });

    await t.test('read, search, post, reply, modify and delete by keyboard', async () => {
      await page.setViewportSize({ width: 1280, height: 800 });
      // Post: from the list to the compose form.
      await page.goto(boardUrl);
      await tabTo(page, 'the Post icon', focused.link('Post'));
      await Promise.all([page.waitForURL(/mode=write/), page.keyboard.press('Enter')]);
      let opened = Date.now();
      await composeByKeyboard(page, [['pName', 'Keyboard'], ['pSubject', 'Typed by keyboard'],
        ['pPassword', 'kbpw'], ['pText', 'Written without a mouse.']], opened);
      await page.getByText('Typed by keyboard').waitFor();

      // Read it.
      await tabTo(page, 'the new subject', focused.linkText('Typed by keyboard'));
      await Promise.all([page.waitForURL(/mode=read/), page.keyboard.press('Enter')]);
      await page.getByText('Written without a mouse.').waitFor();
      const readUrl = page.url();

      // Reply to it.
      await tabTo(page, 'the Reply icon', focused.link('Reply'));
      await Promise.all([page.waitForURL(/mode=reply/), page.keyboard.press('Enter')]);
      opened = Date.now();
      await composeByKeyboard(page, [['pName', 'Answer'], ['pPassword', 'kbpw2'],
        ['pText', 'An answer by keyboard.']], opened);
      await page.getByText('Re: Typed by keyboard').first().waitFor();

      // Search for it.
      await tabTo(page, 'the search field', focused.field('fval'));
      await page.keyboard.type('keyboard');
      await Promise.all([page.waitForLoadState('load'), page.keyboard.press('Enter')]);
      await page.getByText('Typed by keyboard').first().waitFor();
      await shot(page, 'modern-search-keyboard');

      // Modify it: the password page, then the form. Without the
      // administrator's cookie of the settings page the board asks.
      await context.clearCookies();
      await page.goto(readUrl);
      await tabTo(page, 'the Modify icon', focused.link('Modify'));
      await Promise.all([page.waitForURL(/mode=modify/), page.keyboard.press('Enter')]);
      await tabTo(page, 'the password field', focused.field('password'));
      await page.keyboard.type('kbpw');
      await Promise.all([page.waitForLoadState('load'), page.keyboard.press('Enter')]);
      await page.locator('input[name=pSubject]').waitFor();
      opened = Date.now();
      await composeByKeyboard(page, [['pSubject', 'Changed by keyboard'], ['pPassword', 'kbpw']], opened);
      await page.getByText('Changed by keyboard').waitFor();

      // Delete it.
      await context.clearCookies();
      await page.goto(readUrl);
      await tabTo(page, 'the Delete icon', focused.link('Delete'));
      await Promise.all([page.waitForURL(/mode=delete/), page.keyboard.press('Enter')]);
      await tabTo(page, 'the password field', focused.field('password'));
      await page.keyboard.type('kbpw');
      await Promise.all([page.waitForURL(/mode=list/), page.keyboard.press('Enter')]);
      assert.equal(await page.getByText('Changed by keyboard').count(), 0);
      await shot(page, 'modern-after-delete');
    });

    await t.test('focus is visible', async () => {
      await page.goto(boardUrl);
      await tabTo(page, 'the Post icon', focused.link('Post'));
      const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.notEqual(outline, 'none');
    });
  } finally {
    await close();
  }
});
