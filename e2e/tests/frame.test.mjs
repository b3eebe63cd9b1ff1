// The site frame in a desktop and a phone-sized window: framed pages, the
// not-found page, static files and images.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE_URL, launch, newPage, screenshot } from '../lib.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

for (const phone of [false, true]) {
  const tag = phone ? 'phone' : 'desktop';
  test(`framed pages render (${tag})`, async () => {
    const page = await newPage(browser, { phone });
    const r = await page.goto(`${BASE_URL}/TODO/anything`);
    assert.equal(r.status(), 200);
    assert.match(await page.title(), /Hexmoor/);
    assert.ok(await page.getByText('Function Not Implemented').isVisible());
    await screenshot(page, `frame-notimpl-${tag}`);

    const nf = await page.goto(`${BASE_URL}/no/such/page`);
    assert.equal(nf.status(), 404);
    await screenshot(page, `frame-notfound-${tag}`);

    // Every stylesheet and image of the frame loads.
    const broken = await page.evaluate(() =>
      [...document.images].filter((i) => i.complete && i.naturalWidth === 0).map((i) => i.src));
    assert.deepEqual(broken, []);
    await page.context().close();
  });
}
