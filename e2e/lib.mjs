// Shared helpers for the browser tests: a Chromium page through
// playwright-core, screenshots, and reading mail caught by the test catcher.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

export const BASE_URL = process.env.BASE_URL;

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export async function newPage(browser, { phone = false } = {}) {
  const context = await browser.newContext(phone
    ? { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }
    : { viewport: { width: 1280, height: 900 } });
  return context.newPage();
}

export async function screenshot(page, name) {
  const dir = process.env.SCREEN_DIR || 'out/screens';
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Waits for a caught mail to `rcpt` whose text matches `re`; returns the text.
export async function waitForMail(rcpt, re, timeoutMs = 15000) {
  const dir = process.env.MAIL_DIR;
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    for (const f of fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []) {
      if (!f.endsWith('.eml')) continue;
      const text = fs.readFileSync(path.join(dir, f), 'utf8');
      if (text.includes(rcpt) && re.test(text)) return text;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no mail to ${rcpt} matching ${re}`);
}

export function uniqueName(prefix) {
  return `${prefix}${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
}

// Registers a new account through the pages and confirms it with the mailed
// number; returns the logged-in page and the account's name and password.
export async function registerUser(browser, prefix = 'user') {
  const name = uniqueName(prefix);
  const email = `${name}@example.test`;
  const password = 'Reed-Warbler-9';
  const page = await newPage(browser);
  await page.goto(`${BASE_URL}/newacct2`);
  const fields = { first: 'Test', last: prefix, loc: 'Marshton', reg: 'Fenshire', pcode: '12345',
    email, user: name, pass1: password, pass2: password };
  for (const [k, v] of Object.entries(fields)) await page.fill(`input[name="${k}"]`, v);
  await page.selectOption('select[name="country"]', 'GB');
  await Promise.all([page.waitForURL(/\/verify/), page.click('button[name="create"]')]);
  const mail = await waitForMail(email, /confirmation number/i);
  await page.fill('input[name="num"]', mail.match(/\b(\d{7})\b/)[1]);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/verify')), page.click('button[name="ok"]')]);
  return { page, name, email, password };
}
