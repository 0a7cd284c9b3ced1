// Test support: Debian's Chromium, headless, driven by playwright-core, with
// a fresh profile and a HOME of the test's choosing (whose NSS database
// decides which CAs it trusts). Nothing is downloaded.
import { join } from "node:path";
import { makeTempDir } from "./processes.mjs";

let chromium;
try {
    ({ chromium } = await import("playwright-core"));
} catch (e) {
    throw new Error("playwright-core is missing: run scripts/setup.sh (npm ci in tests/browser)");
}

export const chromiumPath = "/usr/bin/chromium";

// The flags that keep Chromium from reaching anything beyond this machine.
const flags = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
];

// A browser context with a fresh profile. home: the HOME Chromium runs with
// (default: an empty one, trusting no local CA).
export async function launchBrowser({ home } = {}) {
    const profile = join(makeTempDir("r5-browser-profile-"), "profile");
    const env = Object.assign({}, process.env, { HOME: home || makeTempDir("r5-browser-home-") });
    return chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath,
        headless: true,
        args: flags,
        env,
        ignoreHTTPSErrors: false,
    });
}

// Runs fn in the page and gives { ok, value } or { ok: false, error } with
// the R5Error's fields; Uint8Array values come back as { bytes: [...] }.
// fn is an async function taking (r5, arg), where r5 is window[lib]; it is
// sent as its text, arg as JSON.
export async function attempt(page, lib, fn, arg) {
    const expression = `(async () => {
        const plain = (v) => {
            if (v instanceof Uint8Array)
                return { bytes: Array.from(v) };
            if (Array.isArray(v))
                return v.map(plain);
            if (v && typeof v === "object" && !(v instanceof Error)) {
                const o = {};
                for (const k of Object.keys(v))
                    o[k] = plain(v[k]);
                return o;
            }
            return v;
        };
        const r5 = window[${JSON.stringify(lib)}];
        try {
            return { ok: true, value: plain(await (${fn.toString()})(r5, ${JSON.stringify(arg === undefined ? null : arg)})) };
        } catch (e) {
            return { ok: false, error: { name: e.name, status: e.status, statusName: e.statusName,
                                         meaning: e.meaning, functionName: e.functionName,
                                         httpStatus: e.httpStatus, message: e.message,
                                         isR5Error: !!r5 && e instanceof r5.R5Error } };
        }
    })()`;
    return page.evaluate(expression);
}
