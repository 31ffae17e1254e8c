// Drives the system's Chromium for the Python tests and benchmarks: one JSON command per line on
// standard input, one JSON answer per line on standard output ({"ok": value} or {"error": text}).
// The browser is headless, reaches only what the commands name, and every command has its own
// time limit; the driver ends (closing the browser) at the end of its input or after
// LIFETIME_MS, whichever comes first.
//
// Commands (each with "cmd"; pages are named by "page"):
//   launch {executable}                  start the browser
//   open {page, url, width, height}      a new page in a fresh profile (own storage) at url
//   eval {page, expr}                    the value of a JavaScript expression in the page
//   wait {page, expr, timeout}           waits until expr is truthy; its value
//   click {page, selector} / type {page, selector, text} / key {page, key}
//   mouse {page, x, y}                   moves the mouse to the point (CSS pixels)
//   screenshot {page, path}              a PNG of the page's viewport
//   errors {page}                        uncaught errors and console errors seen so far
//   pid                                  the browser's process id
//   close {page}

import readline from "node:readline";
import puppeteer from "puppeteer-core";

const COMMAND_TIMEOUT_MS = 20000;
const LIFETIME_MS = Number(process.env.DRIVER_LIFETIME_MS || 300000);

let browser = null;
const pages = new Map();   // name -> { page, context, errors }

function page(name) {
    const entry = pages.get(name);
    if (!entry) throw new Error(`no page ${name}`);
    return entry;
}

const commands = {
    async launch({ executable }) {
        browser = await puppeteer.launch({
            executablePath: executable || "/usr/bin/chromium",
            headless: true,
            timeout: COMMAND_TIMEOUT_MS,
            protocolTimeout: COMMAND_TIMEOUT_MS,
            // The sandbox needs user namespaces, which containers and root sessions lack; the
            // browser only ever visits the test's own server on loopback.
            args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                   "--disable-background-timer-throttling", "--disable-renderer-backgrounding"],
        });
        return browser.version();
    },

    async open({ page: name, url, width = 1280, height = 720 }) {
        const context = await browser.createBrowserContext();
        const p = await context.newPage();
        const entry = { page: p, context, errors: [] };
        p.on("pageerror", (e) => entry.errors.push(String(e)));
        p.on("console", (m) => {
            if (m.type() === "error") entry.errors.push(m.text());
        });
        p.setDefaultTimeout(COMMAND_TIMEOUT_MS);
        await p.setViewport({ width, height });
        await p.goto(url, { waitUntil: "load", timeout: COMMAND_TIMEOUT_MS });
        pages.set(name, entry);
        return true;
    },

    async eval({ page: name, expr }) {
        return page(name).page.evaluate(expr);
    },

    async wait({ page: name, expr, timeout = COMMAND_TIMEOUT_MS }) {
        const handle = await page(name).page.waitForFunction(expr, { timeout, polling: 50 });
        return handle.jsonValue();
    },

    async click({ page: name, selector }) {
        await page(name).page.click(selector);
        return true;
    },

    async type({ page: name, selector, text }) {
        await page(name).page.type(selector, text);
        return true;
    },

    async key({ page: name, key }) {
        await page(name).page.keyboard.press(key);
        return true;
    },

    async mouse({ page: name, x, y }) {
        await page(name).page.mouse.move(x, y);
        return true;
    },

    async screenshot({ page: name, path }) {
        await page(name).page.screenshot({ path, type: "png" });
        return path;
    },

    async pid() {
        return browser.process().pid;
    },

    async errors({ page: name }) {
        return page(name).errors;
    },

    async close({ page: name }) {
        const entry = page(name);
        pages.delete(name);
        await entry.context.close();
        return true;
    },
};

function withTimeout(promise, ms) {
    let timer;
    const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`command timed out after ${ms} ms`)), ms);
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function shutdown(status) {
    if (browser) {
        const process_ = browser.process();
        await withTimeout(browser.close(), 5000).catch(() => process_ && process_.kill("SIGKILL"));
    }
    process.exit(status);
}

setTimeout(() => {
    process.stderr.write(`driver: lifetime of ${LIFETIME_MS} ms reached\n`);
    shutdown(2);
}, LIFETIME_MS).unref();

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
        const request = JSON.parse(line);
        const run = commands[request.cmd];
        if (!run) throw new Error(`unknown command ${request.cmd}`);
        const limit = (request.timeout || COMMAND_TIMEOUT_MS) + 5000;
        const value = await withTimeout(run(request), limit);
        answer = { ok: value === undefined ? null : value };
    } catch (e) {
        answer = { error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
}
await shutdown(0);
