// Profiles in a real browser: edit your own profile with a private phone
// number, upload a photo (PNG, then BMP), look at another user's profile
// with the privacy marks honoured, send a quick e-mail and see it caught.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { BASE_URL, launch, newPage, registerUser, screenshot, waitForMail } from '../lib.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A w x h RGB picture: a diagonal gradient.
function pixels(w, h) {
  const px = [];
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) px.push([(x * 255) / w, (y * 255) / h, 160].map(Math.round));
  return px;
}

function png(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const px = pixels(w, h);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) px[y * w + x].forEach((v, i) => { raw[y * (w * 3 + 1) + 1 + x * 3 + i] = v; });
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function bmp(w, h) {
  const row = Math.ceil((w * 3) / 4) * 4;
  const buf = Buffer.alloc(54 + row * h);
  buf.write('BM', 0); buf.writeUInt32LE(buf.length, 2); buf.writeUInt32LE(54, 10);
  buf.writeUInt32LE(40, 14); buf.writeInt32LE(w, 18); buf.writeInt32LE(h, 22);
  buf.writeUInt16LE(1, 26); buf.writeUInt16LE(24, 28); buf.writeUInt32LE(row * h, 34);
  const px = pixels(w, h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const [r, g, b] = px[(h - 1 - y) * w + x];
    const o = 54 + y * row + x * 3;
    buf[o] = b; buf[o + 1] = g; buf[o + 2] = r;
  }
  return buf;
}

async function photoURL(page) {
  await page.goto(`${BASE_URL}/profile`);
  return page.locator('input[type="hidden"][name="photo_data"]').getAttribute('value');
}

test('edit profile, upload photos, view another profile, send a quick e-mail', async () => {
  const owner = await registerUser(browser, 'owner');
  const page = owner.page;

  // A private phone number.
  await page.goto(`${BASE_URL}/profile`);
  await screenshot(page, 'profile-edit');
  await page.fill('input[name="phone"]', '555-0142');
  await page.check('input[name="pvt_phone"]');
  await page.fill('input[name="descr"]', 'Counts herons on Sundays.');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name="update"]')]);
  assert.doesNotMatch(page.url(), /\/profile$/);

  // Photos: PNG, then BMP; the second keeps the stored image's address.
  const uploads = [['heron.png', 'image/png', png(160, 120)], ['heron.bmp', 'image/bmp', bmp(90, 90)]];
  let first = '';
  for (const [name, mimeType, buffer] of uploads) {
    await page.goto(`${BASE_URL}/profile_photo`);
    await page.setInputFiles('input[name="thepic"]', { name, mimeType, buffer });
    await Promise.all([page.waitForURL(/\/profile\?tgt=/), page.click('button[name="upload"]')]);
    const url = await photoURL(page);
    assert.match(url, /^\/img\/store\/\d+$/);
    if (!first) first = url;
    assert.equal(url, first);
    const img = await page.request.get(`${BASE_URL}${url}`);
    assert.equal(img.status(), 200);
  }
  await page.goto(`${BASE_URL}/profile_photo`);
  await screenshot(page, 'profile-photo');

  // Another user looks at the profile: no private phone, the photo, the
  // description; then sends a quick e-mail.
  const visitor = await registerUser(browser, 'visitor');
  const vpage = visitor.page;
  await vpage.goto(`${BASE_URL}/user/${owner.name}`);
  await screenshot(vpage, 'profile-view');
  assert.ok(await vpage.getByText('Counts herons on Sundays.').isVisible());
  assert.equal(await vpage.getByText('555-0142').count(), 0);
  const shown = await vpage.locator(`img[alt="${owner.name}"]`).first().evaluate((i) => i.naturalWidth);
  assert.ok(shown > 0, 'the photo loads');
  await vpage.fill('input[name="subj"]', 'Heron count');
  await vpage.fill('textarea[name="pb"]', 'Twelve herons at the north pool this morning.');
  await Promise.all([vpage.waitForLoadState('load'), vpage.click('button[name="send"]')]);
  const mail = await waitForMail(owner.email, /Heron count/);
  assert.match(mail, /Twelve herons/);

  // The same pages on a phone.
  const phone = await newPage(browser, { phone: true });
  await phone.goto(`${BASE_URL}/user/${owner.name}`);
  await screenshot(phone, 'profile-view-phone');
  await phone.context().close();
  await vpage.context().close();
  await page.context().close();
});
