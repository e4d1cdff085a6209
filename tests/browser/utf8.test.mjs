// Korean and Japanese boards in UTF-8, as a visitor sees them: configure a
// board of each language, post an article with text in the language, read
// it, open the reply form with its quote. Every page must be decoded as
// UTF-8 and show the language's labels and the posted text without a single
// replacement character; the screenshots show the glyphs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cgi, launch, rootPassword, shot } from './lib.mjs';

const stamp = Date.now().toString(36);

const languages = [
  {
    language: 'korean',
    board: `ko${stamp}`,
    name: '김철수',
    subject: '안녕하세요, 한글 게시판입니다',
    text: '한국어 본문입니다.\n두 번째 줄: 가나다라마바사.',
    labels: { list: '제 목', read: '▣ 작성일 :', compose: '[답글이 붙으면 이메일로 자동발송]' },
    replyName: '이영희',
  },
  {
    language: 'japanese',
    board: `ja${stamp}`,
    name: '山田太郎',
    subject: 'こんにちは、日本語の掲示板です',
    text: '日本語の本文です。\n二行目：ひらがな、カタカナ、漢字。',
    labels: { list: '題　目', read: '▣ 作成日 :', compose: '[返信はこのアドレスにメールで届きます]' },
    replyName: '鈴木花子',
  },
];

// The page is UTF-8 and holds no replacement character (bytes the browser
// could not decode) anywhere in its text or form values.
async function expectCleanUtf8(page, what) {
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8', `${what}: character set`);
  const text = await page.evaluate(() => document.body.innerText
    + [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\n'));
  assert.ok(!text.includes('\uFFFD'), `${what}: replacement character on the page`);
  return text;
}

test('Korean and Japanese boards in UTF-8', { timeout: 240000 }, async (t) => {
  const { context, close } = await launch();
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  try {
    for (const l of languages) {
      await t.test(`${l.language}: create and configure the board`, async () => {
        const created = await context.request.post(`${cgi}/PalaverAdmin.cgi`, {
          form: { mode: 'create', db: l.board, password: rootPassword },
        });
        assert.equal(created.status(), 200);
        await page.goto(`${cgi}/Palaver.cgi?db=${l.board}&mode=admin`);
        await page.locator('input[name=cPassword]').waitFor();
        await page.check(`input[name=cLanguage][value=${l.language}]`);
        await page.fill('input[name=cCharSet]', 'utf-8');
        await page.fill('input[name=cAdminName]', l.name);
        await page.fill('input[name=cAdminEmail]', 'admin@example.com');
        // A new board of a UTF-8 site signs its form (Spam Guard); this test
        // posts at once.
        await page.fill('input[name=cMinPostSeconds]', '0');
        const sysHtml = page.locator('input[name=cUseSysDefHtml][value=true]');
        if (await sysHtml.count()) await sysHtml.check();
        await page.fill('input[name=cPassword]', 'utf8pw');
        await page.fill('input[name=cPassword2]', 'utf8pw');
        await page.click('input[type=submit][value*="S a v e"]');
        await page.waitForURL(/mode=list/);
      });

      await t.test(`${l.language}: post an article`, async () => {
        await page.goto(`${cgi}/Palaver.cgi?db=${l.board}&mode=write`);
        await page.locator('textarea[name=pText]').waitFor();
        const form = await expectCleanUtf8(page, 'compose form');
        assert.ok(form.includes(l.labels.compose), `compose note «${l.labels.compose}» missing`);
        await page.fill('input[name=pName]', l.name);
        await page.fill('input[name=pSubject]', l.subject);
        await page.fill('input[name=pPassword]', 'pw');
        await page.fill('textarea[name=pText]', l.text);
        await shot(page, `utf8-${l.language}-compose`);
        await page.click('form input[type=submit]');
        await page.getByText(l.subject).waitFor();
        const list = await expectCleanUtf8(page, 'list');
        assert.ok(list.includes(l.labels.list), `list label «${l.labels.list}» missing`);
        assert.ok(list.includes(l.name), 'poster name missing from the list');
        await shot(page, `utf8-${l.language}-list`);
      });

      await t.test(`${l.language}: read it`, async () => {
        await page.click(`a:has-text("${l.subject}")`);
        await page.getByText(l.text.split('\n')[0]).first().waitFor();
        const article = await expectCleanUtf8(page, 'article');
        assert.ok(article.includes(l.labels.read), `article label «${l.labels.read}» missing`);
        for (const line of l.text.split('\n')) assert.ok(article.includes(line), `«${line}» missing`);
        await shot(page, `utf8-${l.language}-article`);
      });

      await t.test(`${l.language}: reply with the quote`, async () => {
        await page.click('img[alt=Reply]');
        await page.locator('textarea[name=pText]').waitFor();
        await expectCleanUtf8(page, 'reply form');
        assert.match(await page.inputValue('input[name=pSubject]'), new RegExp(l.subject));
        const quote = await page.inputValue('textarea[name=pText]');
        assert.ok(quote.startsWith(`${l.name} `), `quote header «${quote.slice(0, 40)}»`);
        for (const line of l.text.split('\n')) assert.ok(quote.includes(`> ${line}`), `«> ${line}» not quoted`);
        await page.fill('input[name=pName]', l.replyName);
        await shot(page, `utf8-${l.language}-reply`);
        await page.click('form input[type=submit]');
        await page.getByText(l.replyName).waitFor();
        await expectCleanUtf8(page, 'list after the reply');
      });
    }
  } finally {
    await close();
  }
});
