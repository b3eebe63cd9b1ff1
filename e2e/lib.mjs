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
