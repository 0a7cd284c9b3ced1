// The token console (index.html), on r5.js. It talks only to the service
// that served it (location.origin), over HTTP or HTTPS alike.
//
// The token list is polled (every 2 s, or every ?poll=MS milliseconds,
// 200 at least): findDevice and getUID, which keep an open token's PIN
// login, so plugging and unplugging show without logging anyone out. What
// the console knows of each token's opening it learns from its own calls;
// a token that leaves the list is taken as closed.
//
// Token data (labels, texts, decrypted text) is only ever set as text or
// as a field's value, never as markup. PINs and keys are sent and then
// cleared from their fields; they never reach the activity log.
import * as r5 from "./r5.js";

r5.configure({ baseUrl: location.origin });

const $ = (id) => document.getElementById(id);

const SESSION_TEXT = {
    user: "opened with the user PIN",
    admin: "opened with the administrator PIN",
    none: "opened without a PIN",
};
const PIN_TYPES = { [r5.PIN.USER]: "user", [r5.PIN.ADMIN]: "admin", [r5.PIN.NONE]: "none" };

const METHOD_NAMES = [
    ["DES_ECB", "DES, ECB"], ["DES_CBC", "DES, CBC"],
    ["TDES2_ECB", "Triple DES with two keys, ECB"], ["TDES2_CBC", "Triple DES with two keys, CBC"],
    ["TDES3_ECB", "Triple DES with three keys, ECB"], ["TDES3_CBC", "Triple DES with three keys, CBC"],
    ["AES128_ECB", "AES-128, ECB"], ["AES128_CBC", "AES-128, CBC"],
    ["AES192_ECB", "AES-192, ECB"], ["AES192_CBC", "AES-192, CBC"],
    ["AES256_ECB", "AES-256, ECB"], ["AES256_CBC", "AES-256, CBC"],
    ["SM4_ECB", "SM4, ECB"],
];

const state = {
    tokens: [],          // UIDs, as last listed
    selected: null,      // UID or null
    sessions: new Map(), // UID -> "user" | "admin" | "none"
    listed: false,       // a listing has succeeded at least once
};

// ---- Bytes and text -------------------------------------------------------------

function toHex(bytes, spaced = true) {
    const digits = Array.from(bytes, (b) => b.toString(16).padStart(2, "0"));
    if (!spaced)
        return digits.join("");
    const lines = [];
    for (let i = 0; i < digits.length; i += 16)
        lines.push(digits.slice(i, i + 16).join(" "));
    return lines.join("\n");
}

function fromHex(text, what) {
    const digits = text.replace(/\s+/g, "");
    if (!/^([0-9a-fA-F]{2})*$/.test(digits))
        throw new Error(what + " is not hexadecimal (pairs of 0-9, a-f)");
    const bytes = new Uint8Array(digits.length / 2);
    for (let i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(digits.substr(2 * i, 2), 16);
    return bytes;
}

function toText(bytes) {
    let end = bytes.length;
    while (end > 0 && bytes[end - 1] === 0)
        --end;
    return new TextDecoder("utf-8").decode(bytes.subarray(0, end));
}

const fromText = (text) => new TextEncoder().encode(text);

function numberField(id, what) {
    const value = Number($(id).value);
    if ($(id).value.trim() === "" || !Number.isInteger(value) || value < 0 || value > 0xFFFFFFFF)
        throw new Error(what + " must be a whole number from 0 to 4294967295");
    return value;
}

// ---- Results and the activity log ------------------------------------------------

function describe(error) {
    if (error instanceof r5.R5Error)
        return error.message;
    return error && error.message ? error.message : String(error);
}

function report(text, ok) {
    const result = $("result");
    result.textContent = text;
    result.className = ok ? "ok" : "bad";
    const item = document.createElement("li");
    item.textContent = new Date().toLocaleTimeString() + "  " + text;
    if (!ok)
        item.className = "bad";
    const log = $("log");
    log.prepend(item);
    while (log.children.length > 100)
        log.lastElementChild.remove();
}

// Runs one operation of the console; reports what it did, or its error.
async function act(what, fn) {
    try {
        const done = await fn();
        report(what + ": " + (done || "done"), true);
        return true;
    } catch (e) {
        if (e instanceof r5.R5Error && state.selected &&
            ["ERR_INVALID_HANDLE", "ERR_NOT_OPENED", "ERR_DEVICE_REMOVED"].includes(e.statusName)) {
            state.sessions.delete(state.selected);
            renderSelection();
        }
        report(what + " failed: " + describe(e), false);
        return false;
    }
}

function selectedUid() {
    if (!state.selected)
        throw new Error("no token selected");
    return state.selected;
}

// ---- The token list -----------------------------------------------------------------

function renderList() {
    const list = $("token-list");
    list.replaceChildren();
    state.tokens.forEach((uid, i) => {
        const item = document.createElement("li");
        const radio = document.createElement("input");
        radio.type = "radio";
        radio.name = "token";
        radio.id = "token-" + i;
        radio.value = uid;
        radio.checked = uid === state.selected;
        radio.addEventListener("change", () => {
            state.selected = uid;
            renderSelection();
        });
        const label = document.createElement("label");
        label.htmlFor = radio.id;
        label.textContent = uid;
        const session = document.createElement("span");
        session.className = "state";
        session.textContent = state.sessions.has(uid) ? SESSION_TEXT[state.sessions.get(uid)] : "not opened";
        item.append(radio, label, session);
        list.append(item);
    });
    const n = state.tokens.length;
    $("token-count").textContent = n === 0 ? "No token attached." : n === 1 ? "1 token attached." : n + " tokens attached.";
}

function renderSelection() {
    const uid = state.selected;
    $("token-uid").textContent = uid === null ? "(none selected)" : uid;
    $("token-controls").disabled = uid === null;
    $("session").textContent = uid !== null && state.sessions.has(uid)
        ? "Opened: " + SESSION_TEXT[state.sessions.get(uid)].replace(/^opened /, "") + "."
        : "Not opened.";
    renderList();
}

function applyListing(uids) {
    const changed = !state.listed || uids.join("\n") !== state.tokens.join("\n");
    state.listed = true;
    for (const uid of Array.from(state.sessions.keys())) {
        if (!uids.includes(uid))
            state.sessions.delete(uid);  // unplugged: its opening is gone
    }
    state.tokens = uids;
    if (!uids.includes(state.selected)) {
        state.selected = uids.length > 0 ? uids[0] : null;
        $("retries-user").value = "–";
        $("retries-admin").value = "–";
    }
    if (changed)
        renderSelection();
}

let refreshing = null;
function refresh() {
    if (refreshing === null) {
        refreshing = r5.listTokens({ timeout: 15000 })
            .then(applyListing)
            .catch((e) => {
                $("token-count").textContent = "The service does not answer: " + describe(e);
            })
            .finally(() => { refreshing = null; });
    }
    return refreshing;
}

function pollInterval() {
    const asked = Number(new URLSearchParams(location.search).get("poll"));
    return Number.isFinite(asked) && asked >= 200 ? asked : 2000;
}

function poll() {
    refresh().finally(() => setTimeout(poll, pollInterval()));
}

// ---- Opening and PINs ---------------------------------------------------------------

// The tries left of both PINs. A token whose PIN step failed is closed;
// it is opened without a PIN step to be asked.
async function updateRetries(uid) {
    let user;
    try {
        user = await r5.pwdRetryCount(uid, r5.PIN.USER);
    } catch (e) {
        if (!(e instanceof r5.R5Error) || !["ERR_NOT_OPENED", "ERR_INVALID_HANDLE", "ERR_DEVICE_REMOVED"].includes(e.statusName))
            throw e;
        await r5.open(uid, "", r5.PIN.NONE);
        state.sessions.set(uid, "none");
        renderSelection();
        user = await r5.pwdRetryCount(uid, r5.PIN.USER);
    }
    const admin = await r5.pwdRetryCount(uid, r5.PIN.ADMIN);
    $("retries-user").value = String(user);
    $("retries-admin").value = String(admin);
    return "user PIN " + user + ", administrator PIN " + admin;
}

async function openToken(event) {
    event.preventDefault();
    const uid = state.selected;
    if (!uid)
        return;
    const type = Number($("open-type").value);
    const pin = type === r5.PIN.NONE ? "" : $("open-pin").value;
    $("open-pin").value = "";
    await act("Open " + uid, async () => {
        try {
            await r5.open(uid, pin, type);
        } catch (e) {
            // The token is closed after a failed PIN step; the tries left
            // are shown all the same.
            state.sessions.delete(uid);
            renderSelection();
            await updateRetries(uid).catch(() => {});
            throw e;
        }
        state.sessions.set(uid, PIN_TYPES[type]);
        renderSelection();
        const tries = await updateRetries(uid).catch(() => null);
        return SESSION_TEXT[PIN_TYPES[type]] + (tries ? "; tries left: " + tries : "");
    });
}

// ---- Storage --------------------------------------------------------------------------

const AREAS = {
    user: [r5.readUserStorage, r5.writeUserStorage, "user storage"],
    secure: [r5.readSecureStorage, r5.writeSecureStorage, "secure storage"],
    admin: [r5.readSecureStorageByAdmin, r5.writeSecureStorageByAdmin, "secure storage as stored"],
};

let storageView = "hex";

function storageBytes() {
    const text = $("storage-data").value;
    return storageView === "hex" ? fromHex(text, "The data") : fromText(text);
}

function showStorage(bytes) {
    $("storage-data").value = storageView === "hex" ? toHex(bytes) : toText(bytes);
    $("storage-size").textContent = "(" + bytes.length + " bytes)";
}

function switchStorageView(event) {
    const wanted = event.target.value;
    let bytes;
    try {
        bytes = storageBytes();
    } catch (e) {
        $("storage-view-" + storageView).checked = true;
        report("Change of view failed: " + describe(e), false);
        return;
    }
    storageView = wanted;
    showStorage(bytes);
}

// ---- Wiring ---------------------------------------------------------------------------

function onSubmit(formId, handler) {
    $(formId).addEventListener("submit", (event) => {
        event.preventDefault();
        handler();
    });
}

function onClick(buttonId, handler) {
    $(buttonId).addEventListener("click", () => handler());
}

function start() {
    for (const [key, text] of METHOD_NAMES) {
        const option = document.createElement("option");
        option.value = String(r5.METHOD[key]);
        option.textContent = text;
        $("cipher-method").append(option);
    }

    Promise.all([r5.getVersion(), r5.getMacAddr()]).then(([version, mac]) => {
        $("service").textContent = "R5Plugind32 " + version + " at " + location.origin +
            " (" + location.protocol.replace(":", "").toUpperCase() + "); adapter fingerprint " + mac + ".";
    }, (e) => {
        $("service").textContent = "The service does not answer: " + describe(e);
    });

    onClick("refresh", refresh);
    $("open-form").addEventListener("submit", openToken);
    onClick("close", () => act("Close " + state.selected, async () => {
        const uid = selectedUid();
        await r5.close(uid);
        state.sessions.delete(uid);
        renderSelection();
    }));
    onClick("retries-check", () => act("Tries left", () => updateRetries(selectedUid())));

    for (const radio of document.querySelectorAll('input[name="storage-view"]'))
        radio.addEventListener("change", switchStorageView);
    onSubmit("storage-form", () => act("Read", async () => {
        const [read, , name] = AREAS[$("storage-area").value];
        const offset = numberField("storage-offset", "The offset");
        const bytes = await read(selectedUid(), offset, numberField("storage-length", "The length"));
        showStorage(bytes);
        return bytes.length + " bytes of the " + name + " from offset " + offset;
    }));
    onClick("storage-write", () => act("Write", async () => {
        const [, write, name] = AREAS[$("storage-area").value];
        const offset = numberField("storage-offset", "The offset");
        const bytes = storageBytes();
        await write(selectedUid(), offset, bytes);
        return bytes.length + " bytes to the " + name + " at offset " + offset;
    }));

    onSubmit("random-form", () => act("Random bytes", async () => {
        const bytes = await r5.genRandom(selectedUid(), numberField("random-length", "The count"));
        $("random-out").value = toHex(bytes);
        return bytes.length + " bytes";
    }));

    const cipherArgs = () => [selectedUid(), Number($("cipher-method").value), Number($("cipher-padding").value)];
    onSubmit("cipher-form", () => act("Encrypt", async () => {
        const bytes = await r5.encrypt(...cipherArgs(), $("cipher-plain").value);
        $("cipher-data").value = toHex(bytes);
        return bytes.length + " bytes of ciphertext";
    }));
    onClick("decrypt", () => act("Decrypt", async () => {
        const text = await r5.decrypt(...cipherArgs(), fromHex($("cipher-data").value, "The ciphertext"));
        $("cipher-plain").value = text;
        return text.length + " characters";
    }));

    onSubmit("digest-form", () => act("Digest", async () => {
        const digest = await r5.sha1WithSeed(selectedUid(), fromText($("digest-in").value));
        $("digest-out").value = toHex(digest, false);
    }));

    onSubmit("info-form", () => act("Read the user information", async () => {
        const uid = selectedUid();
        $("info-open-type").value = String(await r5.getOpenType(uid));
        $("info-label").value = await r5.getLabel(uid);
        $("info-url").value = await r5.getURL(uid);
        $("info-company").value = await r5.getCompanyName(uid);
        $("info-remarks").value = await r5.getRemarks(uid);
    }));
    onClick("info-write", () => act("Write the user information", async () => {
        await r5.setUserInfo(selectedUid(), {
            openType: numberField("info-open-type", "The open type"),
            label: $("info-label").value,
            Url: $("info-url").value,
            companyName: $("info-company").value,
            remarks: $("info-remarks").value,
            Tip: $("info-tip").value,
        });
    }));

    onSubmit("pin-form", () => act("Change the PIN", async () => {
        const oldPin = $("pin-old").value, newPin = $("pin-new").value;
        $("pin-old").value = $("pin-new").value = "";
        await r5.changePwd(selectedUid(), oldPin, newPin, Number($("pin-type").value));
    }));
    onSubmit("unblock-form", () => act("Unblock the user PIN", async () => {
        const adminPin = $("unblock-admin").value, newPin = $("unblock-new").value;
        $("unblock-admin").value = $("unblock-new").value = "";
        await r5.unlockPwd(selectedUid(), adminPin, newPin);
    }));

    onSubmit("reset-user-form", () => act("Reset request", async () => {
        const request = await r5.genResetPwdRequest(selectedUid(), $("reset-info").value);
        $("reset-request-out").value = r5.toBase64(request);
        return request.length + " bytes: send them to the administrator";
    }));
    onClick("reset-apply", () => act("Reset response", async () => {
        await r5.resetPassword(selectedUid(), r5.fromBase64($("reset-response-in").value));
        return "the user PIN is now the one the administrator set";
    }));
    onSubmit("reset-admin-form", () => act("Reset response for the user", async () => {
        const key = fromHex($("reset-key").value, "The main key");
        if (key.length < 24)
            throw new Error("the main key needs 24 bytes at least");
        const adminPin = $("reset-admin-pin").value, newPin = $("reset-new-pin").value;
        $("reset-key").value = $("reset-admin-pin").value = $("reset-new-pin").value = "";
        const response = await r5.genResetpwdResponse(key.subarray(0, 24), r5.fromBase64($("reset-request-in").value),
                                                      adminPin, newPin);
        $("reset-response-out").value = r5.toBase64(response);
        return response.length + " bytes: send them to the user";
    }));

    renderSelection();
    poll();
}

start();
