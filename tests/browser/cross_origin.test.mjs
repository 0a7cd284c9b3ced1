// r5.js on pages of other origins (a small local web server, reached as
// 127.0.0.1 and as localhost: two origins) calling the real R5Plugind32:
// calls the browser preflights succeed, credentialed ones too, and with an
// origin allow-list a page that is not on it is refused before anything
// runs, preflighted or not.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { attempt, launchBrowser } from "./support/browser.mjs";
import { Service, VirtualToken, makeLocalCertificate, removeTempDirs, startPageServer, wwwFile } from "./support/processes.mjs";

const UID = "R5VT0001";
const USER_PIN = "12345678";

const modulePage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>a page of another origin</title></head>
<body><script type="module">
import * as r5 from "/lib/r5.js";
window.r5 = r5;
</script></body></html>`;

let token, cert, pages, browser;

before(async () => {
    token = await VirtualToken.start();
    cert = makeLocalCertificate();
    pages = await startPageServer({
        "/page.html": { body: modulePage },
        "/lib/r5.js": { file: wwwFile("r5.js") },
    });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await pages?.close();
    await token?.stop();
    removeTempDirs();
});

async function pageAt(origin) {
    const page = await browser.newPage();
    await page.goto(origin + "/page.html");
    await page.waitForFunction(() => window.r5 !== undefined);
    return page;
}

// Runs fn(client, arg) in the page with a client of the service made with
// the given settings.
function withClient(page, settings, fn, arg) {
    const body = `async (r5, a) => (${fn.toString()})(r5.createClient(a.settings), a.arg)`;
    return attempt(page, "r5", body, { settings, arg });
}

const text = (s) => Array.from(new TextEncoder().encode(s));

async function count(service, method, status) {
    return (await service.accessLog()).filter((l) => l.method === method && l.path === "/R5_Client" && l.status === status).length;
}

describe("calls that the browser preflights", () => {
    let service, page;
    before(async () => {
        service = await Service.start({ token, certFile: cert.certFile });
        page = await pageAt(`http://127.0.0.1:${pages.port}`);
    });
    after(async () => {
        await page?.close();
        await service?.stop();
    });

    it("are sent only for a content type that is not a simple one", async () => {
        const simple = { baseUrl: service.http };
        const r = await withClient(page, simple, (c) => c.getVersion());
        assert.deepEqual(r, { ok: true, value: "1.0.0.0" });
        assert.equal(await count(service, "OPTIONS", 204), 0);
        assert.equal(await count(service, "POST", 200), 1);
    });

    it("succeed, with the results of the token", async () => {
        const preflighted = { baseUrl: service.http, contentType: "application/json" };
        const r = await withClient(page, preflighted, async (c, a) => {
            const uids = await c.listTokens();
            await c.open(a.uid, a.pin, 1);
            await c.writeUserStorage(a.uid, 500, a.data);
            return { uids, back: await c.readUserStorage(a.uid, 500, a.data.length), tries: await c.pwdRetryCount(a.uid, 1) };
        }, { uid: UID, pin: USER_PIN, data: text("preflighted") });
        assert.ok(r.ok, JSON.stringify(r.error));
        assert.deepEqual(r.value, { uids: [UID], back: { bytes: text("preflighted") }, tries: 6 });
        // Every preflight was answered; none of them ran anything.
        const preflights = (await service.accessLog()).filter((l) => l.method === "OPTIONS");
        assert.ok(preflights.length >= 1);
        assert.ok(preflights.every((l) => l.status === 204 && l.note === ""), JSON.stringify(preflights));
    });

    it("succeed with credentials, which need the page's origin named in the answer", async () => {
        const r = await withClient(page, { baseUrl: service.http, contentType: "application/json", credentials: "include" },
                                   (c, uid) => c.readUserStorage(uid, 500, 11), UID);
        assert.deepEqual(r, { ok: true, value: { bytes: text("preflighted") } });
    });
});

describe("an origin allow-list", () => {
    let service, allowed, refused;
    before(async () => {
        const listed = `http://127.0.0.1:${pages.port}`;
        service = await Service.start({ token, certFile: cert.certFile,
                                        allowedOrigins: `# the one page that may\n${listed}, https://elsewhere.example` });
        allowed = await pageAt(listed);
        refused = await pageAt(`http://localhost:${pages.port}`);
    });
    after(async () => {
        await allowed?.close();
        await refused?.close();
        await service?.stop();
    });

    for (const [kind, settings] of [["simple", {}], ["preflighted", { contentType: "application/json" }]]) {
        it(`serves a page on it and refuses one that is not (${kind} calls)`, async () => {
            const base = Object.assign({ baseUrl: service.http }, settings);
            const stored = text(`${kind} call`);
            const write = async (c, a) => {
                await c.listTokens();
                await c.open(a.uid, a.pin, 1);
                await c.writeUserStorage(a.uid, 600, a.data);
            };
            const ok = await withClient(allowed, base, write, { uid: UID, pin: USER_PIN, data: stored });
            assert.ok(ok.ok, JSON.stringify(ok.error));

            const postsBefore = await count(service, "POST", 200);
            const refusalsBefore = (await service.accessLog()).filter((l) => l.status === 403).length;
            const no = await withClient(refused, base, (c, a) => c.writeUserStorage(a.uid, 600, a.data),
                                        { uid: UID, data: text("must not land") });
            assert.equal(no.ok, false);
            // The browser cannot read a refusal: no status, a network failure.
            assert.equal(no.error.statusName, "NETWORK");
            assert.equal(no.error.status, null);

            const refusals = (await service.accessLog()).filter((l) => l.status === 403);
            assert.equal(refusals.length, refusalsBefore + 1);
            assert.equal(refusals.at(-1).method, kind === "simple" ? "POST" : "OPTIONS");
            assert.equal(refusals.at(-1).note, "refused");
            assert.equal(await count(service, "POST", 200), postsBefore, "the refused page's request ran");

            const back = await withClient(allowed, base, (c, uid) => c.readUserStorage(uid, 600, 20), UID);
            assert.ok(back.ok, JSON.stringify(back.error));
            assert.deepEqual(back.value.bytes.slice(0, stored.length), stored);
        });
    }
});
