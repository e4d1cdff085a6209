// A person posting to a board with every spam defence on: the board's
// administrator switches them on in the settings form, a visitor opens the
// compose form, types, takes a few seconds and sends; the article is
// stored. A second post at once meets the flood limit with a clear message,
// the list page names the feed and the feed holds the article. The
// settings are switched off again at the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cgi, demoBoard, launch, shot } from './lib.mjs';

const adminPassword = process.env.PALAVER_DEMO_PASSWORD ?? 'demo';
const subject = `A person's post ${Date.now().toString(36)}`;

async function openSettings(page) {
  await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}&mode=admin`);
  // The password page, unless the password cookie of an earlier visit opens the form.
  const login = page.locator('input[type=password][name=password]');
  if (await login.count()) {
    await login.fill(adminPassword);
    await page.locator('input[type=submit]').click();
  }
  await page.locator('input[name=cSpamGuard]').first().waitFor();
}

async function saveSettings(page) {
  await page.click('input[type=submit][value*="S a v e"]');
  await page.getByText('Total Articles').waitFor();
}

test('a person posts with every defence on', { timeout: 120000 }, async (t) => {
  const { context, close } = await launch();
  context.on('page', (p) => p.on('dialog', (d) => d.dismiss()));
  const page = await context.newPage();
  try {
    await t.test('the administrator switches the defences and the feed on', async () => {
      await openSettings(page);
      await page.getByText('Spam Defence / Feed').waitFor();
      await page.check('input[name=cSpamGuard][value=true]');
      await page.fill('input[name=cMinPostSeconds]', '3');
      await page.fill('input[name=cPostInterval]', '60');
      await page.fill('input[name=cMaxLinks]', '5');
      await page.check('input[name=cFeed][value=true]');
      await shot(page, 'spam-settings');
      await saveSettings(page);
    });

    await t.test('open the form, type, wait, send: stored', async () => {
      await page.click('img[alt=Post]');
      await page.locator('textarea[name=pText]').waitFor();
      const opened = Date.now();
      // The trap is there for robots but out of a person's sight and reach.
      const trap = page.locator('input[name=pHomepage]');
      assert.equal(await trap.count(), 1);
      const box = await trap.boundingBox();
      assert.ok(!box || box.x + box.width <= 0, `the trap field is on screen: ${JSON.stringify(box)}`);
      assert.equal(await trap.getAttribute('tabindex'), '-1');
      await page.fill('input[name=pName]', 'Carol');
      await page.fill('input[name=pSubject]', subject);
      await page.fill('textarea[name=pText]', 'Written by a person, see https://example.org/ for more.');
      // Tabbing from the subject never lands in the trap.
      await page.focus('input[name=pName]');
      for (let i = 0; i < 6; i += 1) {
        await page.keyboard.press('Tab');
        const name = await page.evaluate(() => document.activeElement?.getAttribute('name'));
        assert.notEqual(name, 'pHomepage');
      }
      const wait = 3500 - (Date.now() - opened);
      if (wait > 0) await page.waitForTimeout(wait);
      await shot(page, 'spam-compose');
      await page.click('input[type=submit][value*="S u b m i t"]');
      await page.getByText(subject).waitFor();
      await shot(page, 'spam-stored');
    });

    await t.test('a second post at once meets the flood limit', async () => {
      await page.click('img[alt=Post]');
      await page.locator('textarea[name=pText]').waitFor();
      await page.fill('input[name=pName]', 'Carol');
      await page.fill('input[name=pSubject]', 'Again at once');
      await page.fill('textarea[name=pText]', 'Second post.');
      await page.waitForTimeout(3500);
      await page.click('input[type=submit][value*="S u b m i t"]');
      await page.getByText(/Please wait \d+ more seconds before posting again/).waitFor();
      await shot(page, 'spam-flood');
    });

    await t.test('the list page names the feed, which holds the article', async () => {
      await page.goto(`${cgi}/Palaver.cgi?db=${demoBoard}`);
      const href = await page.locator('link[rel=alternate][type="application/atom+xml"]').getAttribute('href');
      assert.equal(href, `Palaver.cgi?db=${demoBoard}&mode=atom`);
      const feed = await page.request.get(`${cgi}/${href}`);
      assert.equal(feed.headers()['content-type'], 'application/atom+xml; charset=utf-8');
      const xml = await feed.text();
      assert.ok(xml.includes(`<title type="text">${subject}</title>`), xml.slice(0, 600));
    });

    await t.test('the administrator switches them off again', async () => {
      await openSettings(page);
      await page.check('input[name=cSpamGuard][value=false]');
      await page.fill('input[name=cPostInterval]', '0');
      await page.fill('input[name=cMaxLinks]', '0');
      await page.check('input[name=cFeed][value=false]');
      await saveSettings(page);
      const write = await page.request.get(`${cgi}/Palaver.cgi?db=${demoBoard}&mode=write`);
      assert.ok(!(await write.text()).includes('pToken'));
    });
  } finally {
    await close();
  }
});
