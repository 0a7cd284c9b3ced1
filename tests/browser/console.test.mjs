// The token console (www/index.html) as served by the real R5Plugind32 at
// "/", in Chromium, over HTTP and over HTTPS (the service's local CA trusted
// in a temporary NSS database made by scripts/trust-local-ca.sh), against
// r5vtoken: it lists tokens, opens with a wrong and the right PIN, reads and
// writes storage, enciphers and deciphers, follows unplug and replug, and
// runs every other operation it offers.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, it } from "node:test";

import { launchBrowser } from "./support/browser.mjs";
import { Service, VirtualToken, makeLocalCertificate, makeTrustingHome, removeTempDirs, waitUntil } from "./support/processes.mjs";

const UID = "R5VT0001";
const USER_PIN = "12345678";
const ADMIN_PIN = "87654321";
const SEED = Array.from({ length: 32 }, (_, i) => 0x20 + i);
const MAIN_KEY_HEX = Buffer.from(Array.from({ length: 24 }, (_, i) => i)).toString("hex");

let token, cert, service, browser;

before(async () => {
    token = await VirtualToken.start();
    cert = makeLocalCertificate();
    service = await Service.start({ token, certFile: cert.certFile });
    browser = await launchBrowser({ home: makeTrustingHome(cert.ca) });
});

after(async () => {
    await browser?.close();
    try {
        await service?.stop();
    } finally {
        await token?.stop();
        removeTempDirs();
    }
});

// Opens the console from base, polling the list every 300 ms. Records
// every request the page makes and the list requests among them.
async function openConsole(base) {
    const page = await browser.newPage();
    const seen = { urls: [], listings: 0, dialogs: 0, errors: [] };
    page.on("request", (request) => {
        seen.urls.push(request.url());
        if ((request.postData() || "").includes('"QuibexFindDevice"'))
            seen.listings += 1;
    });
    page.on("dialog", (dialog) => { seen.dialogs += 1; dialog.dismiss(); });
    page.on("pageerror", (error) => seen.errors.push(error.message));
    await page.goto(base + "/?poll=300");
    await waitForTokens(page, [UID]);
    return { page, seen };
}

// The UIDs the console lists once it lists exactly these.
async function waitForTokens(page, uids) {
    await page.waitForFunction((wanted) => {
        const shown = Array.from(document.querySelectorAll("#token-list label"), (l) => l.textContent);
        const count = document.getElementById("token-count").textContent;
        return JSON.stringify(shown) === JSON.stringify(wanted) &&
            count === (wanted.length === 0 ? "No token attached." : wanted.length === 1 ? "1 token attached." : wanted.length + " tokens attached.");
    }, uids, { timeout: 30000 });
}

// Clicks a control and waits for the console to report the outcome:
// { ok, text } of the newest entry of the activity log.
async function act(page, selector) {
    const newest = await page.$("#log li");
    await page.click(selector);
    await page.waitForFunction((old) => {
        const first = document.querySelector("#log li");
        return first !== null && first !== old;
    }, newest, { timeout: 30000 });
    return page.$eval("#log li", (li) => ({ ok: li.className !== "bad", text: li.textContent }));
}

async function succeeds(page, selector, expected) {
    const outcome = await act(page, selector);
    assert.ok(outcome.ok, outcome.text);
    if (expected)
        assert.match(outcome.text, expected);
    return outcome.text;
}

async function fails(page, selector, expected) {
    const outcome = await act(page, selector);
    assert.ok(!outcome.ok, "expected a failure, got: " + outcome.text);
    assert.match(outcome.text, expected);
    return outcome.text;
}

async function openWith(page, type, pin) {
    await page.selectOption("#open-type", type);
    await page.fill("#open-pin", pin);
    return act(page, "#open");
}

for (const scheme of ["http", "https"]) {
    describe(`the console over ${scheme.toUpperCase()}`, () => {
        let page, seen;
        before(async () => {
            ({ page, seen } = await openConsole(scheme === "http" ? service.http : service.https));
        });
        after(async () => {
            await page?.close();
        });

        it("shows the service and the token", async () => {
            await page.waitForFunction(() => /^R5Plugind32 1\.0\.0\.0 at /.test(document.getElementById("service").textContent));
            assert.match(await page.textContent("#service"), new RegExp(`\\(${scheme.toUpperCase()}\\); adapter fingerprint [0-9A-F]{40}\\.$`));
            assert.equal(await page.textContent("#token-uid"), UID);
            assert.equal(await page.textContent("#token-list .state"), "not opened");
            assert.equal(await page.$eval("#token-controls", (f) => f.disabled), false);
        });

        it("opens with a wrong PIN and then the right one, showing the tries left", async () => {
            const wrong = await openWith(page, "1", "00000000");
            assert.ok(!wrong.ok);
            assert.match(wrong.text, /ERR_PIN_INCORRECT, 0x0A000024/);
            assert.equal(await page.$eval("#retries-user", (o) => o.value), "5");
            assert.equal(await page.$eval("#open-pin", (i) => i.value), "", "the PIN stays in its field");

            const right = await openWith(page, "1", USER_PIN);
            assert.ok(right.ok, right.text);
            assert.match(right.text, /opened with the user PIN; tries left: user PIN 6, administrator PIN 6/);
            assert.equal(await page.textContent("#session"), "Opened: with the user PIN.");
            assert.equal(await page.textContent("#token-list .state"), "opened with the user PIN");
            assert.ok(!(await page.textContent("#log")).includes(USER_PIN), "a PIN reached the log");
        });

        it("writes storage in the text and the hex view and reads it back", async () => {
            const text = `${scheme} storage: é ü 1`;
            const bytes = Buffer.from(text, "utf8");
            await page.selectOption("#storage-area", "user");
            await page.fill("#storage-offset", "10");
            await page.check("#storage-view-text");
            await page.fill("#storage-data", text);
            await succeeds(page, "#storage-write", new RegExp(`${bytes.length} bytes to the user storage at offset 10`));
            await page.fill("#storage-data", "");
            await page.fill("#storage-length", String(bytes.length));
            await succeeds(page, "#storage-read");
            assert.equal(await page.inputValue("#storage-data"), text);
            assert.equal(await page.textContent("#storage-size"), `(${bytes.length} bytes)`);
            await page.check("#storage-view-hex");
            assert.equal((await page.inputValue("#storage-data")).replace(/\s+/g, ""), bytes.toString("hex"));

            // The secure area, which needs the user PIN, in hex.
            await page.selectOption("#storage-area", "secure");
            await page.fill("#storage-offset", "0");
            await page.fill("#storage-data", "01 02 03 ff\n80 7f");
            await succeeds(page, "#storage-write", /6 bytes to the secure storage/);
            await page.fill("#storage-data", "");
            await page.fill("#storage-length", "6");
            await succeeds(page, "#storage-read");
            assert.equal(await page.inputValue("#storage-data"), "01 02 03 ff 80 7f");

            // Text that is not hexadecimal is refused before anything is sent.
            await page.fill("#storage-data", "01 0g");
            await fails(page, "#storage-write", /not hexadecimal/);
        });

        it("keeps the PIN login while it polls the list", async () => {
            const listed = seen.listings;
            await waitUntil("two more listings", () => seen.listings >= listed + 2);
            await page.selectOption("#storage-area", "secure");
            await page.fill("#storage-offset", "100");
            await page.fill("#storage-data", "aa bb");
            await succeeds(page, "#storage-write", /2 bytes to the secure storage/);
            assert.equal(await page.textContent("#session"), "Opened: with the user PIN.");
        });

        it("encrypts and decrypts a text", async () => {
            const text = `${scheme}: plain text, 中文`;
            await page.selectOption("#cipher-method", { label: "AES-128, CBC" });
            await page.selectOption("#cipher-padding", "1");
            await page.fill("#cipher-plain", text);
            await succeeds(page, "#encrypt", /bytes of ciphertext/);
            const cipher = (await page.inputValue("#cipher-data")).replace(/\s+/g, "");
            assert.match(cipher, /^([0-9a-f]{32})+$/);
            await page.fill("#cipher-plain", "");
            await succeeds(page, "#decrypt");
            assert.equal(await page.inputValue("#cipher-plain"), text);
        });

        it("follows the token's unplugging and replugging", async () => {
            assert.equal(await token.control("unplug"), "ok");
            await waitForTokens(page, []);
            assert.equal(await page.textContent("#token-uid"), "(none selected)");
            assert.equal(await page.$eval("#token-controls", (f) => f.disabled), true);

            assert.equal(await token.control("plug"), "ok");
            await waitForTokens(page, [UID]);
            // The opening ended with the unplugging, as the console says:
            // the secure area needs the PIN again.
            assert.equal(await page.textContent("#token-list .state"), "not opened");
            assert.equal(await page.textContent("#session"), "Not opened.");
            await page.selectOption("#storage-area", "secure");
            await page.fill("#storage-offset", "100");
            await page.fill("#storage-length", "2");
            await fails(page, "#storage-read", /QuibexReadSecureStorage: .*\(ERR_NOT_LOGGED_IN, 0x/);
            assert.ok((await openWith(page, "1", USER_PIN)).ok);
            await succeeds(page, "#storage-read");
            assert.equal(await page.inputValue("#storage-data"), "aa bb");
        });

        it("loads nothing from anywhere else and raises no error", async () => {
            const origin = new URL(page.url()).origin;
            assert.deepEqual(seen.urls.filter((url) => !url.startsWith(origin + "/")), []);
            assert.deepEqual(seen.errors, []);
            assert.equal(seen.dialogs, 0);
        });
    });
}

describe("the console over HTTPS without the local CA", () => {
    it("is refused by a browser that does not trust the CA", async () => {
        const untrusting = await launchBrowser();
        try {
            const page = await untrusting.newPage();
            await assert.rejects(page.goto(service.https + "/"), /ERR_CERT_AUTHORITY_INVALID/);
        } finally {
            await untrusting.close();
        }
    });
});

describe("the console's other operations, over HTTP", () => {
    let page, seen, second;
    before(async () => {
        ({ page, seen } = await openConsole(service.http));
    });
    after(async () => {
        await page?.close();
        await second?.stop();
    });

    it("lists a second token and works on the one selected", async () => {
        second = await VirtualToken.start({ serial: "R5VT0002", bus: token.bus });
        await waitForTokens(page, [UID, "R5VT0002"]);
        await page.check("#token-list input[value='R5VT0002']");
        assert.equal(await page.textContent("#token-uid"), "R5VT0002");
        assert.ok((await openWith(page, "1", USER_PIN)).ok);
        assert.deepEqual(await page.$$eval("#token-list .state", (s) => s.map((e) => e.textContent)),
                         ["not opened", "opened with the user PIN"]);
        await page.fill("#random-length", "24");
        await succeeds(page, "#random", /24 bytes/);
        assert.match((await page.inputValue("#random-out")).replace(/\s+/g, ""), /^[0-9a-f]{48}$/);

        await second.stop();
        second = null;
        await waitForTokens(page, [UID]);
        assert.equal(await page.textContent("#token-uid"), UID);
    });

    it("draws random bytes and digests with the seed", async () => {
        assert.ok((await openWith(page, "1", USER_PIN)).ok);
        await page.fill("#random-length", "0");
        await succeeds(page, "#random", /0 bytes/);
        assert.equal(await page.inputValue("#random-out"), "");

        await page.fill("#digest-in", "digest this");
        await succeeds(page, "#digest");
        const expected = createHash("sha1").update(Buffer.concat([Buffer.from("digest this"), Buffer.from(SEED)])).digest("hex");
        assert.equal(await page.inputValue("#digest-out"), expected);
    });

    it("writes and reads the user information, showing markup as text", async () => {
        const label = "<img src=x onerror=alert(1)>";
        await page.fill("#info-label", label);
        await page.fill("#info-open-type", "3");
        await page.fill("#info-company", "Company & Co");
        await fails(page, "#info-write", /ERR_NOT_LOGGED_IN/);
        assert.ok((await openWith(page, "0", ADMIN_PIN)).ok);
        await succeeds(page, "#info-write");
        for (const id of ["#info-label", "#info-open-type", "#info-company"])
            await page.fill(id, "");
        await succeeds(page, "#info-read");
        assert.equal(await page.inputValue("#info-label"), label);
        assert.equal(await page.inputValue("#info-open-type"), "3");
        assert.equal(await page.inputValue("#info-company"), "Company & Co");
        assert.equal(await page.$$eval("img", (images) => images.length), 0);
        assert.equal(seen.dialogs, 0);
    });

    it("changes and unblocks the user PIN", async () => {
        await page.selectOption("#pin-type", "1");
        await page.fill("#pin-old", USER_PIN);
        await page.fill("#pin-new", "13572468");
        await succeeds(page, "#pin-change");
        assert.equal(await page.inputValue("#pin-old"), "");
        assert.ok(!(await openWith(page, "1", USER_PIN)).ok);
        assert.ok((await openWith(page, "1", "13572468")).ok);

        await page.fill("#unblock-admin", ADMIN_PIN);
        await page.fill("#unblock-new", USER_PIN);
        await succeeds(page, "#unblock");
        assert.ok((await openWith(page, "1", USER_PIN)).ok);
        assert.equal(await page.$eval("#retries-user", (o) => o.value), "6");
    });

    it("runs both sides of the reset exchange", async () => {
        assert.ok((await openWith(page, "255", "")).ok);
        await page.fill("#reset-info", "bob, room 7");
        await succeeds(page, "#reset-request", /152 bytes/);
        const request = await page.inputValue("#reset-request-out");
        assert.equal(Buffer.from(request, "base64").length, 152);

        // The administrator's side, as another person would use it.
        await page.fill("#reset-key", MAIN_KEY_HEX);
        await page.fill("#reset-request-in", request);
        await page.fill("#reset-admin-pin", ADMIN_PIN);
        await page.fill("#reset-new-pin", "97531864");
        await succeeds(page, "#reset-respond", /168 bytes/);
        assert.equal(await page.inputValue("#reset-key"), "", "the main key stays in its field");
        const response = await page.inputValue("#reset-response-out");

        await page.fill("#reset-response-in", response);
        await succeeds(page, "#reset-apply");
        assert.ok((await openWith(page, "1", "97531864")).ok);

        // Put the PIN back as it was.
        await page.fill("#pin-old", "97531864");
        await page.fill("#pin-new", USER_PIN);
        await succeeds(page, "#pin-change");
        assert.ok((await openWith(page, "1", USER_PIN)).ok);
        for (const secret of [USER_PIN, ADMIN_PIN, "97531864", MAIN_KEY_HEX])
            assert.ok(!(await page.textContent("#log")).includes(secret), "a secret reached the log");
    });

    it("names every control for assistive technology", async () => {
        const unnamed = await page.$$eval("input, select, textarea, button, output", (controls) => controls
            .filter((c) => {
                if (c.tagName === "BUTTON")
                    return c.textContent.trim() === "";
                if (c.tagName === "OUTPUT")
                    return c.closest("p") === null;
                return c.labels.length === 0 && !c.getAttribute("aria-label");
            })
            .map((c) => c.id || c.outerHTML));
        assert.deepEqual(unnamed, []);
        const images = await page.$$eval("img:not([alt])", (i) => i.length);
        assert.equal(images, 0);
    });
});
