// Account flows in a real browser against the real database and mail
// catcher: register, confirm with the mailed number, log out, log in with
// "remember me", come back with only the login cookie, a wrong password,
// password recovery through the mailed link, and the front-page side boxes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE_URL, launch, newPage, screenshot, waitForMail, uniqueName } from '../lib.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const user = uniqueName('heron');
const email = `${user}@example.test`;
let password = 'Tall-Grass-42';

async function loggedInAs(page) {
  const t = await page.locator('text=You are logged in as').first().textContent().catch(() => '');
  return t || '';
}

async function logIn(page, name, pass, { remember = false } = {}) {
  await page.goto(`${BASE_URL}/login`);
  await page.fill('input[name="user"]', name);
  await page.fill('input[name="pass"]', pass);
  if (remember) await page.check('input[name="saveme"]');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name="login"], input[name="login"]')]);
}

test('register, confirm, log out, log in remembered, recover the password', async () => {
  const page = await newPage(browser);

  // The agreement, then the form.
  await page.goto(`${BASE_URL}/newacct`);
  await screenshot(page, 'account-agreement');
  await page.getByRole('link', { name: 'I Accept' }).click();
  await page.waitForURL(/\/newacct2/);
  await page.fill('input[name="first"]', 'Grace');
  await page.fill('input[name="last"]', 'Heron');
  await page.fill('input[name="loc"]', 'Marshton');
  await page.fill('input[name="reg"]', 'Fenshire');
  await page.fill('input[name="pcode"]', 'FN1 2AB');
  await page.selectOption('select[name="country"]', 'GB');
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="user"]', user);
  await page.fill('input[name="pass1"]', password);
  await page.fill('input[name="pass2"]', password);
  await screenshot(page, 'account-form');
  await Promise.all([page.waitForURL(/\/verify/), page.click('button[name="create"], input[name="create"]')]);
  assert.match(await loggedInAs(page), new RegExp(user));
  await screenshot(page, 'account-verify');

  // The confirmation number from the caught mail.
  const mail = await waitForMail(email, /confirmation number/i);
  const num = mail.match(/\b(\d{7})\b/)[1];
  await page.fill('input[name="num"]', '1000000');
  await page.click('button[name="ok"], input[name="ok"]');
  await page.waitForLoadState('load');
  assert.ok(await page.getByText('confirmation number is incorrect').isVisible());
  await page.fill('input[name="num"]', num);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/verify')), page.click('button[name="ok"], input[name="ok"]')]);
  await screenshot(page, 'account-verified');

  // Log out, then a wrong password.
  await page.getByText('Log Out').click();
  await page.waitForLoadState('load');
  assert.ok(await page.getByText('You are not logged in').isVisible());
  await logIn(page, user, 'not-my-password');
  assert.match(page.url(), /\/login/);
  assert.equal(await loggedInAs(page), '');
  await screenshot(page, 'login-wrong-password');

  // Log in, remembered.
  await logIn(page, user, password, { remember: true });
  assert.match(await loggedInAs(page), new RegExp(user));
  const cookies = await page.context().cookies();
  const login = cookies.find((c) => c.name === 'HexmoorAuth');
  assert.ok(login, 'login cookie set');

  // A new browser with only the login cookie comes back logged in.
  const ctx2 = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await ctx2.addCookies([login]);
  const page2 = await ctx2.newPage();
  await page2.goto(`${BASE_URL}/TODO/back`);
  assert.match(await loggedInAs(page2), new RegExp(user));
  await screenshot(page2, 'login-by-cookie');
  await ctx2.close();

  // Password recovery: reminder mail, link, new password mail, log in.
  await page.getByText('Log Out').click();
  await page.waitForLoadState('load');
  await page.goto(`${BASE_URL}/login`);
  await page.fill('input[name="user"]', user);
  await page.click('button[name="remind"], input[name="remind"]');
  await page.waitForLoadState('load');
  assert.ok(await page.getByText('Password reminder has been sent to your E-mail address').isVisible());
  await screenshot(page, 'login-reminder-sent');
  const remind = await waitForMail(email, /passrecovery\//);
  const link = remind.match(/(\/passrecovery\/\d+\/\d+)/)[1];
  // The link only shows a form; the new password is chosen there.
  await page.goto(`${BASE_URL}${link}`);
  await screenshot(page, 'password-recovery-form');
  const form = page.locator('form:has(input[type="password"])').first();
  const fields = form.locator('input[type="password"]');
  password = 'New-Reed-77';
  await fields.nth(0).fill(password);
  if (await fields.count() > 1) await fields.nth(1).fill(password);
  await Promise.all([page.waitForLoadState('load'),
    form.locator('button[type="submit"], input[type="submit"]').first().click()]);
  assert.ok(await page.getByText('Your Password Has Been Changed').first().isVisible());
  await screenshot(page, 'password-changed');
  const changed = await waitForMail(email, /Password Changed/);
  assert.ok(!changed.includes(password), 'the new password is never mailed');
  await logIn(page, user, password);
  assert.match(await loggedInAs(page), new RegExp(user));

  // Front page: remove a side box, see it gone, add it back.
  await page.goto(`${BASE_URL}/`);
  await screenshot(page, 'front-page-user');
  await page.getByRole('link', { name: 'Configure' }).click();
  await page.waitForURL(/\/sideboxes/);
  await screenshot(page, 'sideboxes');
  const rows = page.locator('table tr');
  const before = await rows.count();
  assert.ok(before > 0, 'a new account starts with side boxes');
  const title = (await rows.first().locator('b').textContent()).trim();
  await Promise.all([page.waitForLoadState('load'), rows.first().getByTitle('Remove').click()]);
  assert.equal(await rows.count(), before - 1);
  await page.goto(`${BASE_URL}/`);
  assert.equal(await page.getByRole('heading', { name: title }).count(), 0);
  await page.goto(`${BASE_URL}/sideboxes`);
  await page.selectOption('select[name="sbid"]', { label: title });
  await Promise.all([page.waitForLoadState('load'), page.getByRole('button', { name: 'Add' }).click()]);
  assert.equal(await rows.count(), before);
  await screenshot(page, 'sideboxes-readded');
  await page.context().close();
});
