// r5.js in Chromium, imported by a page of another origin (a small local
// web server), against the real R5Plugind32 and r5vtoken: every export is
// used, and every result is checked for its value. The plain-script build
// r5.global.js is loaded by a page without modules and checked to offer the
// same names and to work.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { attempt, launchBrowser } from "./support/browser.mjs";
import { Service, VirtualToken, makeLocalCertificate, removeTempDirs, startPageServer, wwwFile } from "./support/processes.mjs";

const UID = "R5VT0001";
const USER_PIN = "12345678";
const ADMIN_PIN = "87654321";
// The token's personalisation: the main key 00 01 ... 1F and the seed 20 21 ... 3F.
const MAIN_KEY = Array.from({ length: 32 }, (_, i) => i);
const SEED = Array.from({ length: 32 }, (_, i) => 0x20 + i);

let token, service, pages, browser, page;

// The module page counts which exports the tests touch.
const modulePage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>r5.js as a module</title></head>
<body><script type="module">
import * as r5 from "/lib/r5.js";
window.r5Used = new Set();
window.r5Exports = Object.keys(r5);
window.r5 = new Proxy(r5, { get(target, key) { window.r5Used.add(key); return target[key]; } });
</script></body></html>`;

const globalPage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>r5.js as a plain script</title>
<script src="/lib/r5.global.js"></script></head><body></body></html>`;

const run = (fn, arg) => attempt(page, "r5", fn, arg);

async function ok(fn, arg) {
    const r = await run(fn, arg);
    assert.ok(r.ok, "expected success, got " + JSON.stringify(r.error));
    return r.value;
}

async function fails(fn, arg) {
    const r = await run(fn, arg);
    assert.ok(!r.ok, "expected an R5Error, got " + JSON.stringify(r.value));
    assert.equal(r.error.name, "R5Error");
    assert.ok(r.error.isR5Error, "not an instance of R5Error");
    return r.error;
}

async function failsWith(statusName, fn, arg) {
    const error = await fails(fn, arg);
    assert.equal(error.statusName, statusName, error.message);
    return error;
}

async function sha1(bytes) {
    const { createHash } = await import("node:crypto");
    return Array.from(createHash("sha1").update(Buffer.from(bytes)).digest());
}

// Requests the page has sent to the service so far (as Chromium reports
// them, in order with the results of page.evaluate()).
const serviceRequests = [];
function requestsSoFar() {
    return serviceRequests.length;
}

before(async () => {
    token = await VirtualToken.start();
    const cert = makeLocalCertificate();
    service = await Service.start({ token, certFile: cert.certFile });
    pages = await startPageServer({
        "/module.html": { body: modulePage },
        "/global.html": { body: globalPage },
        "/lib/r5.js": { file: wwwFile("r5.js") },
        "/lib/r5.global.js": { file: wwwFile("r5.global.js") },
        "/R5_Client": { body: "<p>not the service</p>" },
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    page.on("request", (request) => {
        if (request.url().startsWith(service.http + "/"))
            serviceRequests.push(request.method() + " " + request.url());
    });
    await page.goto(`http://127.0.0.1:${pages.port}/module.html`);
    await page.waitForFunction(() => window.r5 !== undefined);
    const settings = await ok((r5, base) => r5.configure({ baseUrl: base }), service.http);
    assert.equal(settings.baseUrl, service.http);
    assert.equal(settings.path, "/R5_Client");
});

after(async () => {
    await browser?.close();
    await pages?.close();
    try {
        await service?.stop();
    } finally {
        await token?.stop();
        removeTempDirs();
    }
});

describe("r5.js as an ES module on a page of another origin", () => {
    it("answers the host-only functions and knows the statuses", async () => {
        assert.equal(await ok((r5) => r5.getVersion()), "1.0.0.0");
        assert.match(await ok((r5) => r5.getMacAddr()), /^[0-9A-F]{40}$/);

        const info = await ok((r5) => r5.statusInfo(0x0A000024));
        assert.deepEqual(info, { status: 0x0A000024, hex: "0x0A000024", name: "ERR_PIN_INCORRECT",
                                 meaning: "wrong PIN; tries remain (QuibexPwdRetryCount tells how many)" });
        assert.equal((await ok((r5) => r5.statusInfo(0x12345678))).name, "UNKNOWN_STATUS");
        assert.equal(await ok((r5) => r5.STATUS.ERR_NOT_OPENED), 0x0A000101);

        // Base64 of every byte value, both ways, and text that is not Base64.
        const all = Array.from({ length: 256 }, (_, i) => i);
        const text = await ok((r5, bytes) => r5.toBase64(new Uint8Array(bytes)), all);
        assert.equal(text, Buffer.from(all).toString("base64"));
        assert.deepEqual((await ok((r5, t) => r5.fromBase64(t), text)).bytes, all);
        for (const bad of ["@@@@", "QUJD=A==", "QUJDRA="])
            await failsWith("BAD_ARGUMENT", (r5, t) => r5.fromBase64(t), bad);
    });

    it("lists the token and refuses indexes outside the list", async () => {
        assert.equal(await ok((r5) => r5.findDevice()), 1);
        assert.deepEqual(await ok((r5) => r5.listTokens()), [UID]);
        assert.equal(await ok((r5) => r5.getUID(1)), UID);
        const past = await failsWith("ERR_INVALID_HANDLE", (r5) => r5.getUID(2));
        assert.equal(past.status, 0x0A000005);
        assert.equal(past.functionName, "QuibexGetUID");
        assert.match(past.message, /^QuibexGetUID: .*ERR_INVALID_HANDLE, 0x0A000005/);
        await failsWith("ERR_INVALID_PARAM", (r5) => r5.getUID(0));
    });

    it("opens with the user PIN, reports a wrong one and the tries left", async () => {
        const wrong = await failsWith("ERR_PIN_INCORRECT", (r5, uid) => r5.open(uid, "00000000", r5.PIN.USER), UID);
        assert.equal(wrong.status, 0x0A000024);
        assert.equal(await ok((r5) => r5.getLastError()), 0x0A000024);
        // A failed PIN step leaves the token closed; opened without a PIN
        // step, it tells the tries left.
        await failsWith("ERR_NOT_OPENED", (r5, uid) => r5.pwdRetryCount(uid, r5.PIN.USER), UID);
        await ok((r5, uid) => r5.open(uid, "", r5.PIN.NONE), UID);
        assert.equal(await ok((r5, uid) => r5.pwdRetryCount(uid, r5.PIN.USER), UID), 5);
        await failsWith("ERR_NOT_LOGGED_IN", (r5, uid) => r5.writeSecureStorage(uid, 0, [1]), UID);
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.USER), { uid: UID, pin: USER_PIN });
        assert.equal(await ok((r5, uid) => r5.pwdRetryCount(uid, r5.PIN.USER), UID), 6);
        assert.equal(await ok((r5, uid) => r5.pwdRetryCount(uid, r5.PIN.ADMIN), UID), 6);
        assert.equal(await ok((r5, uid) => r5.getLastError(uid), UID), 0);
    });

    it("writes and reads back the user and secure storage, whatever the kind of bytes given", async () => {
        const pattern = Array.from({ length: 300 }, (_, i) => (i * 7 + 3) & 0xff);
        await ok((r5, a) => r5.writeUserStorage(a.uid, 100, new Uint8Array(a.data)), { uid: UID, data: pattern });
        assert.deepEqual((await ok((r5, uid) => r5.readUserStorage(uid, 100, 300), UID)).bytes, pattern);

        // A read longer than the area gives what the area holds.
        const whole = (await ok((r5, uid) => r5.readUserStorage(uid, 0, 1000000), UID)).bytes;
        assert.equal(whole.length, 8192);
        assert.deepEqual(whole.slice(100, 400), pattern);

        // Every form of bytes r5.js takes.
        const forms = {
            ArrayBuffer: (bytes) => new Uint8Array(bytes).buffer,
            DataView: (bytes) => new DataView(new Uint8Array([9, 9, ...bytes]).buffer, 2),
            "Uint16Array view": (bytes) => new Uint16Array(new Uint8Array(bytes).buffer),
            "array of numbers": (bytes) => bytes,
        };
        for (const [form, make] of Object.entries(forms)) {
            const data = [0x10, 0x20, 0x30, 0x40, form.length & 0xff, 0xfe];
            await ok(async (r5, a) => r5.writeUserStorage(a.uid, 2000, (0, eval)(a.make)(a.data)),
                     { uid: UID, data, make: make.toString() });
            assert.deepEqual((await ok((r5, uid) => r5.readUserStorage(uid, 2000, 6), UID)).bytes, data, form);
        }

        const past = await failsWith("ERR_BUFFER_TOO_SMALL",
                                     (r5, uid) => r5.writeUserStorage(uid, 8190, new Uint8Array(4)), UID);
        assert.equal(past.status, 0x0A000020);

        const secret = Array.from(new TextEncoder().encode("secure storage, read back in plain"));
        await ok((r5, a) => r5.writeSecureStorage(a.uid, 32, new Uint8Array(a.data)), { uid: UID, data: secret });
        assert.deepEqual((await ok((r5, a) => r5.readSecureStorage(a.uid, 32, a.n), { uid: UID, n: secret.length })).bytes,
                         secret);
    });

    it("draws random bytes and digests with the token's seed", async () => {
        const a = (await ok((r5, uid) => r5.genRandom(uid, 32), UID)).bytes;
        const b = (await ok((r5, uid) => r5.genRandom(uid, 32), UID)).bytes;
        assert.equal(a.length, 32);
        assert.notDeepEqual(a, b);
        assert.deepEqual((await ok((r5, uid) => r5.genRandom(uid, 0), UID)).bytes, []);

        const data = Array.from(new TextEncoder().encode("digest me"));
        const digest = (await ok((r5, a) => r5.sha1WithSeed(a.uid, new Uint8Array(a.data)), { uid: UID, data })).bytes;
        assert.deepEqual(digest, await sha1([...data, ...SEED]));
    });

    it("encrypts and decrypts a text with every method the token takes", async () => {
        const methods = {
            DES_ECB: 8, DES_CBC: 8, TDES2_ECB: 8, TDES2_CBC: 8, TDES3_ECB: 8, TDES3_CBC: 8,
            AES128_ECB: 16, AES128_CBC: 16, AES192_ECB: 16, AES192_CBC: 16, AES256_ECB: 16, AES256_CBC: 16,
            SM4_ECB: 16,
        };
        // Two equal blocks of plain text: ECB repeats them, CBC does not.
        for (const [method, block] of Object.entries(methods)) {
            const text = "ABCDEFGHIJKLMNOP".slice(0, block).repeat(2);
            const cipher = (await ok((r5, a) => r5.encrypt(a.uid, r5.METHOD[a.method], r5.PADDING.NONE, a.text),
                                     { uid: UID, method, text })).bytes;
            assert.equal(cipher.length, 2 * block, method);
            const repeats = JSON.stringify(cipher.slice(0, block)) === JSON.stringify(cipher.slice(block));
            assert.equal(repeats, method.endsWith("ECB"), method + ": blocks repeated " + repeats);
            assert.equal(await ok((r5, a) => r5.decrypt(a.uid, r5.METHOD[a.method], r5.PADDING.NONE, new Uint8Array(a.cipher)),
                                  { uid: UID, method, cipher }), text, method);

            // With padding: any length, and text beyond ASCII (the token's code page).
            const padded = "密文 " + method;
            const cipher2 = (await ok((r5, a) => r5.encrypt(a.uid, r5.METHOD[a.method], r5.PADDING.PKCS, a.text),
                                      { uid: UID, method, text: padded })).bytes;
            assert.equal(cipher2.length % block, 0, method);
            assert.equal(await ok((r5, a) => r5.decrypt(a.uid, r5.METHOD[a.method], r5.PADDING.PKCS, new Uint8Array(a.cipher)),
                                  { uid: UID, method, cipher: cipher2 }), padded, method);
        }

        // A known answer: AES-128 in CBC mode with a zero IV and PKCS#7
        // padding under the first 16 bytes of the main key.
        const { createCipheriv } = await import("node:crypto");
        const c = createCipheriv("aes-128-cbc", Buffer.from(MAIN_KEY.slice(0, 16)), Buffer.alloc(16));
        const expected = Array.from(Buffer.concat([c.update("known answer"), c.final()]));
        assert.deepEqual((await ok((r5, uid) => r5.encrypt(uid, r5.METHOD.AES128_CBC, r5.PADDING.PKCS, "known answer"), UID)).bytes,
                         expected);

        await failsWith("ERR_IN_DATA_LENGTH", (r5, uid) => r5.encrypt(uid, r5.METHOD.AES128_ECB, r5.PADDING.NONE, "short"), UID);
        await failsWith("ERR_IN_DATA_LENGTH", (r5, uid) => r5.decrypt(uid, r5.METHOD.SM4_ECB, r5.PADDING.NONE, new Uint8Array(24)), UID);
        // Text the code page cannot hold.
        await failsWith("ERR_IN_DATA", (r5, uid) => r5.encrypt(uid, r5.METHOD.AES128_ECB, r5.PADDING.PKCS, "\u{1F600}"), UID);
        // SM4 in CBC mode needs an initial value that cannot be passed.
        await failsWith("ERR_INVALID_PARAM", (r5, uid) => r5.encrypt(uid, r5.METHOD.SM4_CBC, r5.PADDING.PKCS, "x"), UID);
    });

    it("keeps the user information, the keys and the raw secure storage with the administrator PIN", async () => {
        // Without the administrator PIN the record is refused.
        await failsWith("ERR_NOT_LOGGED_IN", (r5, uid) => r5.setUserInfo(uid, { label: "x" }), UID);
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.ADMIN), { uid: UID, pin: ADMIN_PIN });
        const record = { openType: 2, label: "标签 R5", Url: "https://example.test/r5?a=1&b=2",
                         companyName: "公司 Company", remarks: "备注 <b>remarks</b>", Tip: "a tip" };
        await ok((r5, a) => r5.setUserInfo(a.uid, a.record), { uid: UID, record });
        assert.equal(await ok((r5, uid) => r5.getOpenType(uid), UID), 2);
        assert.equal(await ok((r5, uid) => r5.getLabel(uid), UID), record.label);
        assert.equal(await ok((r5, uid) => r5.getURL(uid), UID), record.Url);
        assert.equal(await ok((r5, uid) => r5.getCompanyName(uid), UID), record.companyName);
        assert.equal(await ok((r5, uid) => r5.getRemarks(uid), UID), record.remarks);
        // A label too long for its field changes nothing.
        await failsWith("ERR_IN_DATA_LENGTH", (r5, uid) => r5.setUserInfo(uid, { label: "L".repeat(40) }), UID);
        assert.equal(await ok((r5, uid) => r5.getLabel(uid), UID), record.label);

        // The secure area as stored is enciphered; raw writes read back raw.
        const raw = (await ok((r5, uid) => r5.readSecureStorageByAdmin(uid, 32, 16), UID)).bytes;
        assert.equal(raw.length, 16);
        assert.notDeepEqual(raw, Array.from(new TextEncoder().encode("secure storage, ")));
        const block = Array.from({ length: 16 }, (_, i) => 0xa0 + i);
        await ok((r5, a) => r5.writeSecureStorageByAdmin(a.uid, 4080, new Uint8Array(a.block)), { uid: UID, block });
        assert.deepEqual((await ok((r5, uid) => r5.readSecureStorageByAdmin(uid, 4080, 100), UID)).bytes, block);

        // A new seed and a new main key change the digest and the ciphertext.
        const seed2 = SEED.map((b) => b ^ 0x5a);
        const key2 = MAIN_KEY.map((b) => b ^ 0xa5);
        await ok((r5, a) => r5.setSeedKey(a.uid, new Uint8Array(a.key)), { uid: UID, key: seed2 });
        await ok((r5, a) => r5.setMainKey(a.uid, new Uint8Array(a.key)), { uid: UID, key: key2 });
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.USER), { uid: UID, pin: USER_PIN });
        const data = [1, 2, 3];
        assert.deepEqual((await ok((r5, a) => r5.sha1WithSeed(a.uid, a.data), { uid: UID, data })).bytes,
                         await sha1([...data, ...seed2]));
        const { createCipheriv } = await import("node:crypto");
        const c = createCipheriv("aes-128-ecb", Buffer.from(key2.slice(0, 16)), null).setAutoPadding(false);
        assert.deepEqual((await ok((r5, uid) => r5.encrypt(uid, r5.METHOD.AES128_ECB, r5.PADDING.NONE, "0123456789abcdef"), UID)).bytes,
                         Array.from(Buffer.concat([c.update("0123456789abcdef"), c.final()])));

        // Back to the personalisation, for the reset exchange below.
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.ADMIN), { uid: UID, pin: ADMIN_PIN });
        await ok((r5, a) => r5.setSeedKey(a.uid, a.seed), { uid: UID, seed: SEED });
        await ok((r5, a) => r5.setMainKey(a.uid, a.key), { uid: UID, key: MAIN_KEY });
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.USER), { uid: UID, pin: USER_PIN });
        assert.deepEqual((await ok((r5, a) => r5.sha1WithSeed(a.uid, a.data), { uid: UID, data })).bytes,
                         await sha1([...data, ...SEED]));
    });

    it("changes, unblocks and resets the user PIN", async () => {
        const useUser = (pin) => run((r5, a) => r5.open(a.uid, a.pin, r5.PIN.USER), { uid: UID, pin });

        await ok((r5, a) => r5.changePwd(a.uid, a.old, "24681357", r5.PIN.USER), { uid: UID, old: USER_PIN });
        assert.ok((await useUser("24681357")).ok);
        assert.equal((await useUser(USER_PIN)).error.statusName, "ERR_PIN_INCORRECT");

        // Unblocking sets a new user PIN and restores its tries (on a token
        // opened again after the failed PIN step).
        await ok((r5, uid) => r5.open(uid, "", r5.PIN.NONE), UID);
        await ok((r5, a) => r5.unlockPwd(a.uid, a.admin, "11223344"), { uid: UID, admin: ADMIN_PIN });
        assert.equal(await ok((r5, uid) => r5.pwdRetryCount(uid, r5.PIN.USER), UID), 6);
        assert.ok((await useUser("11223344")).ok);

        // The reset exchange: the user's request, the administrator's
        // response (no token on that side), the user's token takes it.
        const request = (await ok((r5, uid) => r5.genResetPwdRequest(uid, "alice, desk 12"), UID)).bytes;
        assert.equal(request.length, 152);
        const response = (await ok((r5, a) => r5.genResetpwdResponse(a.key.slice(0, 24), new Uint8Array(a.request), a.admin, "55667788"),
                                   { key: MAIN_KEY, request, admin: ADMIN_PIN })).bytes;
        assert.equal(response.length, 168);
        // A response whose random part was changed on the way is refused.
        const tampered = response.slice();
        tampered[20] ^= 1;
        await failsWith("ERR_INVALID_PARAM", (r5, a) => r5.resetPassword(a.uid, new Uint8Array(a.response)),
                        { uid: UID, response: tampered });
        await ok((r5, a) => r5.resetPassword(a.uid, new Uint8Array(a.response)), { uid: UID, response });
        assert.ok((await useUser("55667788")).ok);

        await ok((r5, a) => r5.changePwd(a.uid, "55667788", a.pin, r5.PIN.USER), { uid: UID, pin: USER_PIN });
        assert.ok((await useUser(USER_PIN)).ok);
    });

    it("closes the token", async () => {
        await ok((r5, uid) => r5.close(uid), UID);
        const closed = await fails((r5, uid) => r5.readSecureStorage(uid, 0, 4), UID);
        assert.equal(typeof closed.status, "number");
        assert.notEqual(closed.status, 0);
        await ok((r5, a) => r5.open(a.uid, a.pin, r5.PIN.USER), { uid: UID, pin: USER_PIN });
        assert.equal((await ok((r5, uid) => r5.readSecureStorage(uid, 0, 4), UID)).bytes.length, 4);
    });

    it("calls any function by name and reports one the service does not know", async () => {
        const reply = await ok((r5) => r5.call("QuibexGetVersion"));
        assert.deepEqual(reply, { errorCode: 0, function: "QuibexGetVersion", outData: "1.0.0.0", rtn: 0 });
        const read = await ok((r5, uid) => r5.call("QuibexReadUserStorage", { keyUID: uid, offset: 100, inDataLen: 3 }), UID);
        assert.equal(read.outData, Buffer.from([3, 10, 17]).toString("base64"));
        const unknown = await failsWith("NO_REPLY", (r5) => r5.call("QuibexNoSuchFunction"));
        assert.equal(unknown.status, null);
    });

    it("takes its settings per client, per module and per call", async () => {
        const admin = await ok(async (r5, base) => {
            const client = r5.createClient({ baseUrl: base, path: "/R5_Admin", timeout: 5000 });
            return { settings: client.settings, version: await client.getVersion() };
        }, service.http);
        assert.equal(admin.version, "1.0.0.0");
        assert.equal(admin.settings.path, "/R5_Admin");
        assert.equal(admin.settings.timeout, 5000);

        const kept = await ok((r5) => r5.configure({ timeout: 20000 }));
        assert.equal(kept.baseUrl, service.http);
        assert.equal(kept.timeout, 20000);

        // Nothing listens on the service's port plus one.
        const down = await failsWith("NETWORK", (r5, base) => r5.createClient({ baseUrl: base }).getVersion(),
                                     `http://127.0.0.1:${service.port + 1}`);
        assert.equal(down.status, null);
        // Another server: one that refuses, one that answers something else.
        const refused = await failsWith("HTTP_STATUS", (r5, base) => r5.createClient({ baseUrl: base, path: "/R5_Admin" }).getVersion(),
                                        `http://127.0.0.1:${pages.port}`);
        assert.equal(refused.httpStatus, 404);
        await failsWith("BAD_REPLY", (r5, base) => r5.createClient({ baseUrl: base }).getVersion(),
                        `http://127.0.0.1:${pages.port}`);
    });

    it("times out a call and lets the caller abort one", async () => {
        // The token holds its next reply back; the call stops waiting.
        assert.equal(await token.control("delay-ms 3000"), "ok");
        const late = await failsWith("TIMEOUT", (r5, uid) => r5.readUserStorage(uid, 0, 4, { timeout: 200 }), UID);
        assert.equal(late.status, null);
        assert.equal(late.functionName, "QuibexReadUserStorage");
        // The service is not stuck: the next call waits its turn and succeeds.
        assert.deepEqual((await ok((r5, uid) => r5.readUserStorage(uid, 100, 3), UID)).bytes, [3, 10, 17]);

        await failsWith("ABORTED", (r5, uid) => {
            const controller = new AbortController();
            const call = r5.genRandom(uid, 8, { signal: controller.signal });
            controller.abort();
            return call;
        }, UID);
        // A signal aborted already: nothing is sent.
        const before = requestsSoFar();
        await failsWith("ABORTED", (r5, uid) => r5.genRandom(uid, 8, { signal: AbortSignal.abort() }), UID);
        await ok((r5) => r5.getVersion());
        assert.equal(requestsSoFar(), before + 1);
    });

    it("refuses bad arguments before sending anything", async () => {
        const cases = [
            (r5, uid) => r5.readUserStorage(uid, -1, 4),
            (r5, uid) => r5.readUserStorage(uid, 1.5, 4),
            (r5, uid) => r5.readUserStorage(uid, 0, 2 ** 32),
            (r5) => r5.readUserStorage("", 0, 4),
            (r5) => r5.readUserStorage(undefined, 0, 4),
            (r5, uid) => r5.writeUserStorage(uid, 0, "text is not bytes"),
            (r5, uid) => r5.writeUserStorage(uid, 0, [1, 256]),
            (r5, uid) => r5.open(uid, 12345678, r5.PIN.USER),
            // Without a PIN type the service would verify the administrator PIN.
            (r5, uid) => r5.open(uid, "12345678"),
            (r5, uid) => r5.pwdRetryCount(uid),
            (r5, uid) => r5.encrypt(uid, r5.METHOD.AES128_ECB, r5.PADDING.PKCS, 42),
            (r5, uid) => r5.setUserInfo(uid, null),
            (r5, uid) => r5.setUserInfo(uid, { openType: -1 }),
            (r5) => r5.getVersion({ timeout: -1 }),
            (r5) => r5.getVersion({ retries: 3 }),
            (r5) => r5.call("QuibexGetVersion", "members"),
            (r5) => r5.createClient({ baseUrl: "ftp://127.0.0.1" }),
            (r5) => r5.createClient({ path: "/other" }),
            (r5) => r5.createClient({ port: 51111 }),
            (r5) => r5.createClient({ toString: "not a setting" }),
            (r5) => r5.configure({ credentials: "always" }),
        ];
        const before = requestsSoFar();
        for (const fn of cases) {
            const error = await failsWith("BAD_ARGUMENT", fn, UID);
            assert.equal(error.status, null, fn.toString());
        }
        await ok((r5) => r5.getVersion());
        assert.equal(requestsSoFar(), before + 1, "a refused call reached the service");
        // The refused configure() kept the settings in force.
        assert.equal((await ok((r5) => r5.configure())).baseUrl, service.http);
    });

    it("has used every export of the module", async () => {
        const unused = await page.evaluate(() => window.r5Exports.filter((name) => !window.r5Used.has(name)));
        assert.deepEqual(unused, []);
    });
});

describe("r5.global.js on a page without modules", () => {
    it("defines R5 with the module's exports, and works", async () => {
        const moduleExports = await page.evaluate(() => window.r5Exports.slice().sort());
        const global = await browser.newPage();
        try {
            await global.goto(`http://127.0.0.1:${pages.port}/global.html`);
            assert.deepEqual(await global.evaluate(() => Object.keys(window.R5).sort()), moduleExports);
            const result = await attempt(global, "R5", async (r5, a) => {
                r5.configure({ baseUrl: a.base });
                await r5.writeUserStorage(a.uid, 4000, new TextEncoder().encode("plain script"));
                const text = new TextDecoder().decode(await r5.readUserStorage(a.uid, 4000, 12));
                const uids = await r5.listTokens();
                const error = await r5.getUID(9).catch((e) => e);
                return { text, uids, error: error instanceof r5.R5Error ? error.statusName : String(error) };
            }, { base: service.http, uid: UID });
            assert.ok(result.ok, JSON.stringify(result.error));
            assert.deepEqual(result.value, { text: "plain script", uids: [UID], error: "ERR_INVALID_HANDLE" });
        } finally {
            await global.close();
        }
    });
});
