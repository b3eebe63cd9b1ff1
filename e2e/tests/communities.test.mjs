// Communities in a real browser: create a public and a keyed community, join
// the public one, try the keyed one with a wrong then the right key, list and
// search members, leave.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE_URL, launch, newPage, registerUser, screenshot, uniqueName } from '../lib.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function createCommunity(page, { key = '' } = {}) {
  const alias = uniqueName('c');
  await page.goto(`${BASE_URL}/create_comm`);
  await page.fill('input[name="name"]', `Marsh Walkers ${alias}`);
  await page.fill('input[name="alias"]', alias);
  await page.fill('input[name="synopsis"]', 'Walks through the fens, every Sunday.');
  await page.fill('input[name="loc"]', 'Marshton');
  await page.fill('input[name="reg"]', 'Fenshire');
  await page.fill('input[name="pcode"]', '12345');
  await page.selectOption('select[name="country"]', 'GB');
  if (key) {
    await page.selectOption('select[name="comtype"]', '1');
    await page.fill('input[name="joinkey"]', key);
  }
  await Promise.all([page.waitForURL(new RegExp(`/comm/${alias}/profile`)), page.click('button[name="create"]')]);
  return alias;
}

test('create, join with and without a key, list and search members, leave', async () => {
  const host = await registerUser(browser, 'host');
  const open = await createCommunity(host.page);
  await screenshot(host.page, 'community-created');
  const keyed = await createCommunity(host.page, { key: 'otter-song' });
  assert.ok(await host.page.getByText('Private Community').first().isVisible());

  const guest = await registerUser(browser, 'guest');
  const page = guest.page;

  // The open community: profile, join.
  await page.goto(`${BASE_URL}/comm/${open}/profile`);
  await screenshot(page, 'community-profile');
  await Promise.all([page.waitForLoadState('load'), page.getByRole('link', { name: 'Join Now' }).click()]);
  assert.equal(await page.getByRole('link', { name: 'Join Now' }).count(), 0);

  // The keyed one: a wrong key, then the right one.
  await page.goto(`${BASE_URL}/comm/${keyed}/profile`);
  await Promise.all([page.waitForLoadState('load'), page.getByRole('link', { name: 'Join Now' }).click()]);
  await page.fill('input[name="key"]', 'beaver-song');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name="join_now"]')]);
  assert.ok(await page.locator('[role="alert"]').first().isVisible());
  await screenshot(page, 'community-join-wrong-key');
  await page.fill('input[name="key"]', 'otter-song');
  await Promise.all([page.waitForURL(new RegExp(`/comm/${keyed}/profile`)), page.click('button[name="join_now"]')]);
  assert.equal(await page.getByRole('link', { name: 'Join Now' }).count(), 0);

  // Members: the list has host and guest; a search finds only the guest.
  await page.goto(`${BASE_URL}/comm/${open}/members`);
  await screenshot(page, 'community-members');
  assert.ok(await page.getByRole('link', { name: host.name }).first().isVisible());
  assert.ok(await page.getByRole('link', { name: guest.name }).first().isVisible());
  await page.fill('input[name="term"]', 'guest');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name="search"]')]);
  assert.ok(await page.getByRole('link', { name: guest.name }).first().isVisible());
  assert.equal(await page.getByRole('link', { name: host.name }).count(), 0);
  await screenshot(page, 'community-member-search');

  // Your communities, then leave the open one.
  await page.goto(`${BASE_URL}/manage_comm`);
  await screenshot(page, 'community-yours');
  await page.goto(`${BASE_URL}/comm/${open}/unjoin`);
  await screenshot(page, 'community-unjoin');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name="unjoin"]')]);
  await page.goto(`${BASE_URL}/comm/${open}/profile`);
  assert.ok(await page.getByRole('link', { name: 'Join Now' }).isVisible());

  // A visitor on a phone sees the profile too.
  const phone = await newPage(browser, { phone: true });
  await phone.goto(`${BASE_URL}/comm/${keyed}/profile`);
  assert.ok(await phone.getByText('Private Community').first().isVisible());
  await screenshot(phone, 'community-profile-phone');

  await phone.context().close();
  await host.page.context().close();
  await page.context().close();
});
