// A site administrator's and a visitor's way through Palaver in a real
// browser: Center login, board creation, first configuration, posting with an
// image and an attached text, replying, the thread list, search, hits,
// modification, deletion, and the change of the root password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cgi, launch, rootPassword, shot } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const board = `br${Date.now().toString(36)}`;
const boardPassword = 'brpass';
const newRootPassword = 'root2024';
const image = readFileSync(path.join(here, '..', '..', 'site', 'base', 'icon', 'dbcenter.gif'));

// The hit count shown on an article page ("Hits : n").
async function hits(page) {
  const text = await page.locator('td', { hasText: 'Hits' }).last().innerText();
  const m = /Hits\s*:\s*(\d+)/.exec(text);
  assert.ok(m, `no hit count in «${text}»`);
  return Number(m[1]);
}

test('Center and board in the browser', { timeout: 240000 }, async (t) => {
  const { context, close } = await launch();
  const dialogs = [];
  context.on('page', (p) => p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); }));
  const center = await context.newPage();
  center.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  let boardPage;
  try {
    await t.test('Center login with the initial root password', async () => {
      await center.goto(`${cgi}/PalaverAdmin.cgi`);
      await center.locator('input[name=password]').waitFor();
      await shot(center, 'board-center-login');
      await center.fill('input[name=password]', rootPassword);
      await center.click('input[type=submit]');
      await center.getByText('CREATE NEW DATABASE').waitFor();
      await shot(center, 'board-center-catalogue');
    });

    await t.test('create a board', async () => {
      // The creation form wraps a table row, so its fields are found directly.
      await center.locator('input[type=text][name=db]').fill(board);
      await center.click('input[value="CREATE NEW DATABASE"]');
      const row = center.locator('tr', { has: center.locator(`b:text-is("${board}")`) });
      await row.first().waitFor();
      assert.match(await row.first().innerText(), /empty/);
      await shot(center, 'board-center-created');
    });

    await t.test('open the new board from the catalogue', async () => {
      const row = center.locator('tr', { has: center.locator(`b:text-is("${board}")`) }).last();
      const [popup] = await Promise.all([
        context.waitForEvent('page'),
        row.locator('input[value=VIEW]').click(),
      ]);
      boardPage = popup;
      await boardPage.waitForLoadState();
      await boardPage.setViewportSize({ width: 900, height: 700 });
      await boardPage.getByText('This is your first contact').waitFor();
      await shot(boardPage, 'board-first-meeting');
    });

    await t.test('first configuration', async () => {
      await boardPage.click('a:text-is("Admin")');
      await boardPage.locator('input[name=cPassword]').waitFor();
      await boardPage.check('input[name=cLanguage][value=english]');
      await boardPage.fill('input[name=cTitle]', 'Browser test board');
      await boardPage.fill('input[name=cMessage]', 'A board made by the browser test');
      await boardPage.fill('input[name=cAdminName]', 'Browser Admin');
      await boardPage.fill('input[name=cAdminEmail]', 'admin@example.com');
      // A new board signs its form (Spam Guard); this test posts at once.
      await boardPage.fill('input[name=cMinPostSeconds]', '0');
      const sysHtml = boardPage.locator('input[name=cUseSysDefHtml][value=true]');
      if (await sysHtml.count()) await sysHtml.check();
      await boardPage.fill('input[name=cPassword]', boardPassword);
      await boardPage.fill('input[name=cPassword2]', boardPassword);
      await shot(boardPage, 'board-settings-form');
      await boardPage.click('input[type=submit][value*="S a v e"]');
      await boardPage.getByText('Total Articles').waitFor();
      await shot(boardPage, 'board-list-empty');
    });

    await t.test('post an article with an image and an attached text', async () => {
      await boardPage.click('img[alt=Post]');
      await boardPage.locator('textarea[name=pText]').waitFor();
      await boardPage.fill('input[name=pName]', 'Alice');
      await boardPage.fill('input[name=pEmail]', 'alice@example.com');
      await boardPage.fill('input[name=pSubject]', 'Hello from the browser');
      await boardPage.fill('input[name=pPassword]', 'alicepw');
      await boardPage.fill('textarea[name=pText]', 'The first article.\nIt talks about a pineapple.');
      await boardPage.setInputFiles('input[name=pAttachText]',
        { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Attached notes line\n') });
      await boardPage.setInputFiles('input[name=pAttachFile]',
        { name: 'picture.gif', mimeType: 'image/gif', buffer: image });
      await shot(boardPage, 'board-compose');
      await boardPage.click('input[type=submit][value*="S u b m i t"]');
      await boardPage.getByText('Hello from the browser').waitFor();
      await shot(boardPage, 'board-list-one');
    });

    let firstHits;
    await t.test('read it: the image is shown and the attached text is part of it', async () => {
      await boardPage.click('a:has-text("Hello from the browser")');
      await boardPage.getByText('pineapple').first().waitFor();
      const img = boardPage.locator(`img[src*="/data/${board}/"]`);
      await img.first().waitFor();
      const loaded = await img.first().evaluate((el) => el.complete && el.naturalWidth > 0);
      assert.ok(loaded, 'the uploaded image did not load');
      assert.ok(await boardPage.getByText('Attached notes line').count() > 0, 'attached text missing');
      firstHits = await hits(boardPage);
      await shot(boardPage, 'board-read');
    });

    await t.test('reply to it', async () => {
      await boardPage.click('img[alt=Reply]');
      await boardPage.locator('textarea[name=pText]').waitFor();
      assert.match(await boardPage.inputValue('input[name=pSubject]'), /Hello from the browser/);
      assert.match(await boardPage.inputValue('textarea[name=pText]'), /pineapple/);
      await boardPage.fill('input[name=pName]', 'Bob');
      await boardPage.fill('input[name=pPassword]', 'bobpw');
      await boardPage.fill('textarea[name=pText]', 'An answer from Bob.');
      await shot(boardPage, 'board-reply-form');
      await boardPage.click('input[type=submit][value*="S u b m i t"]');
      await boardPage.getByText('Total Articles').waitFor();
    });

    await t.test('the thread list shows the reply indented and opens it', async () => {
      const rows = boardPage.locator('tr', { has: boardPage.locator('a[href*="mode=read"]') });
      assert.equal(await rows.count(), 2);
      const replyRow = rows.filter({ hasText: 'Bob' });
      const startRow = rows.filter({ hasText: 'Alice' });
      const indent = async (row) => Number(await row.locator('img[src*="/blank."]').first().getAttribute('width'));
      assert.ok(await indent(replyRow) > await indent(startRow), 'the reply is not indented');
      await shot(boardPage, 'board-thread-list');
      await replyRow.locator('a[href*="mode=read"]').click();
      await boardPage.getByText('An answer from Bob.').waitFor();
      await shot(boardPage, 'board-read-reply');
    });

    await t.test('search a word and see it highlighted', async () => {
      await boardPage.goto(`${cgi}/Palaver.cgi?db=${board}`);
      await boardPage.check('input[name=ftext]');
      await boardPage.fill('input[name=fval]', 'pineapple');
      await Promise.all([
        boardPage.waitForURL((u) => u.search === ''),  // the search form posts
        boardPage.click('input[value="Go!!"]'),
      ]);
      const rows = boardPage.locator('tr', { has: boardPage.locator('a[href*="mode=read"]') });
      await rows.first().waitFor();
      await shot(boardPage, 'board-search');
      await rows.filter({ hasText: 'Alice' }).locator('a[href*="mode=read"]').click();
      const mark = boardPage.locator('font[color=red]', { hasText: /pineapple/i });
      await mark.first().waitFor();
      await shot(boardPage, 'board-search-read');
    });

    await t.test('reading counts a hit', async () => {
      const before = await hits(boardPage);
      assert.ok(before > firstHits, `hits did not go up (${firstHits} -> ${before})`);
      await boardPage.reload();
      assert.equal(await hits(boardPage), before + 1);
    });

    await t.test('modify with the password', async () => {
      await boardPage.click('img[alt=Modify]');
      await boardPage.locator('input[name=password]').fill('alicepw');
      await shot(boardPage, 'board-modify-password');
      await boardPage.locator('input[type=submit]').first().click();
      await boardPage.locator('textarea[name=pText]').waitFor();
      await boardPage.fill('textarea[name=pText]', 'The first article, modified.\nStill about a pineapple.');
      await shot(boardPage, 'board-modify-form');
      await boardPage.click('input[type=submit][value*="M o d i f y"]');
      await boardPage.getByText('Total Articles').waitFor();
      await boardPage.click('a:has-text("Hello from the browser")');
      await boardPage.getByText('The first article, modified.').waitFor();
      await shot(boardPage, 'board-modified');
    });

    await t.test('delete the reply with its password', async () => {
      await boardPage.goto(`${cgi}/Palaver.cgi?db=${board}`);
      await boardPage.locator('tr', { hasText: 'Bob' }).locator('a[href*="mode=read"]').click();
      await boardPage.click('img[alt=Delete]');
      await boardPage.locator('input[name=password]').fill('bobpw');
      await shot(boardPage, 'board-delete-password');
      await boardPage.locator('input[type=submit]').first().click();
      await boardPage.getByText('Total Articles').waitFor();
      const rows = boardPage.locator('tr', { has: boardPage.locator('a[href*="mode=read"]') });
      assert.equal(await rows.count(), 1);
      await shot(boardPage, 'board-after-delete');
    });

    await t.test('change the root password', async () => {
      await center.bringToFront();
      await center.click('input[value="CHANGE PASSWORD"]');
      await center.locator('input[name=cPassword]').fill(newRootPassword);
      await center.locator('input[name=cPassword2]').fill(newRootPassword);
      await shot(center, 'board-center-newpass');
      await center.locator('input[type=submit]').first().click();
      await center.getByText('CREATE NEW DATABASE').waitFor();
      // A new visit needs the new password; the old one leads back to the login form.
      await center.goto(`${cgi}/PalaverAdmin.cgi`);
      await center.fill('input[name=password]', rootPassword);
      await center.click('input[type=submit]');
      await center.locator('input[name=password]').waitFor();
      assert.equal(await center.getByText('CREATE NEW DATABASE').count(), 0);
      await center.fill('input[name=password]', newRootPassword);
      await center.click('input[type=submit]');
      await center.getByText('CREATE NEW DATABASE').waitFor();
      await shot(center, 'board-center-after-newpass');
    });

    // The settings form greets a new administrator and says goodbye on Save
    // with alerts of its own; nothing else may open a dialog.
    const foreign = dialogs.filter((m) => !/NEW MASTER|관리자/.test(m));
    assert.deepEqual(foreign, [], `unexpected dialogs: ${foreign.join(' | ')}`);
  } finally {
    await close();
  }
});
