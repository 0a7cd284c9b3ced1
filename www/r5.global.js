// Made from r5.js by scripts/make-r5-global.mjs: edit r5.js, then run it.
// The same client as the ES module r5.js, for pages without modules:
// <script src="r5.global.js"></script> defines the global R5.
(function (global) {
"use strict";

// r5.js: the R5 token from a web page, through the local web service
// R5Plugind32.
//
// One async function per JSON function of the service, named after it
// without its "Quibex" prefix (QuibexFindDevice: findDevice(), QuibexOpen:
// open(uid, pin, type), QuibexReadUserStorage: readUserStorage(uid, offset,
// length), ...). Bytes go in as a Uint8Array (or any ArrayBuffer view, an
// ArrayBuffer or an array of byte values) and come back as a Uint8Array; the
// Base64 of the wire is handled here. Texts are JavaScript strings: the
// service converts them between UTF-8 and the token's code page.
//
// Every function returns a promise. A failure rejects with an R5Error:
// `status` is the service's status (a number), or null when no status came
// back (time-out, network, refused request); `statusName` and `meaning`
// name it. Nothing is ever sent twice: after a time-out the service may
// still finish the operation.
//
// Settings (createClient(options), configure(options)):
//   baseUrl      where the service is; default "http://127.0.0.1:51111"
//                (HTTPS: "https://localhost:51121")
//   path         "/R5_Client" (default) or "/R5_Admin": the same service
//   timeout      milliseconds per call, 0 for none; default 30000
//   contentType  of each request; default "text/plain;charset=UTF-8", which
//                browsers send without a preflight; any other type (for
//                instance "application/json") is preflighted first
//   credentials  fetch()'s credentials mode; default "same-origin"
// Every function also takes a last, optional argument { timeout, signal }
// for that call alone (signal: an AbortSignal of the caller's).
//
// This file is an ES module. r5.global.js, made from it by
// scripts/make-r5-global.mjs, is the same code as a plain script that
// defines the global R5. Types: r5.d.ts.

// ---- Statuses ---------------------------------------------------------------

// The statuses the service answers with: code, name, meaning.
const STATUS_TABLE = [
    [0x00000000, "OK", "success"],
    [0x0A000001, "ERR_FAIL", "general failure: the token answered with no more specific code, or the link failed"],
    [0x0A000002, "ERR_UNKNOWN", "error reported by the token without detail, or the outcome is unknown: a reply was lost after the command was sent (see \"After a fault on the token's link\")"],
    [0x0A000005, "ERR_INVALID_HANDLE", "no valid handle: the UID is not listed (run QuibexFindDevice), the index is past the list, or the token is gone"],
    [0x0A000006, "ERR_INVALID_PARAM", "invalid parameter: a member of the wrong kind, a bad index, PIN type, offset or Base64 text"],
    [0x0A000010, "ERR_IN_DATA_LENGTH", "data length not acceptable: input too long for its buffer, or not whole cipher blocks without padding"],
    [0x0A000011, "ERR_IN_DATA", "input data error, or text that does not convert between UTF-8 and the code page"],
    [0x0A00001A, "ERR_HASH_NOT_EQUAL", "hash not equal"],
    [0x0A00001B, "ERR_KEY_NOT_FOUND", "key not found"],
    [0x0A00001C, "ERR_CERT_NOT_FOUND", "certificate not found"],
    [0x0A000020, "ERR_BUFFER_TOO_SMALL", "too long: data past the end of a storage area, or a reply over 65,551 bytes"],
    [0x0A000023, "ERR_DEVICE_REMOVED", "the token is not attached, or was removed or restarted since it was opened: QuibexOpen it again once it is back"],
    [0x0A000024, "ERR_PIN_INCORRECT", "wrong PIN; tries remain (QuibexPwdRetryCount tells how many)"],
    [0x0A000025, "ERR_PIN_LOCKED", "PIN locked: no tries left"],
    [0x0A00002C, "ERR_APPLICATION_EXISTS", "application already exists"],
    [0x0A00002D, "ERR_NOT_LOGGED_IN", "not logged in: the operation needs a PIN that was not verified (open with the right PIN type)"],
    [0x0A00002E, "ERR_NOT_FOUND", "application, file or key not found on the token"],
    [0x0A00002F, "ERR_FILE_EXISTS", "file already exists"],
    [0x0A000030, "ERR_NO_ROOM", "no room on the token"],
    [0x0A000031, "ERR_FILE_NOT_FOUND", "file not found"],
    [0x0A000101, "ERR_NOT_OPENED", "the token is not opened (closed, or its opening failed): QuibexOpen it"],
    [0x0B000033, "ERR_EXT_NOT_ALLOWED", "the token's application does not allow this operation"],
    [0x0B000034, "ERR_TOKEN_6B00", "token condition 6B00 (offset past the file)"],
    [0x0B000035, "ERR_TOKEN_6A91", "token condition 6A91 / 6A94"],
    [0x0B000036, "ERR_TOKEN_6E02", "token condition 6E02"],
    [0x0B000038, "ERR_TOKEN_6A9A", "token condition 6A9A"],
    [0x0B000039, "ERR_TOKEN_6F01", "token condition 6F01 / 6F0D"],
    [0x0B000040, "ERR_TOKEN_6F02", "token condition 6F02 / 6F0C"],
    [0x0C000001, "ERR_TOKEN_6F09", "token condition 6F09"],
    [0x0C000002, "ERR_TOKEN_6F0A", "token condition 6F0A"],
    [0x0C000003, "ERR_TOKEN_6F0B", "token condition 6F0B"],
];

// Failures in which no status came back (R5Error.status is null).
const CLIENT_FAILURES = {
    BAD_ARGUMENT: "an argument is missing or of the wrong kind; nothing was sent",
    TIMEOUT: "no answer within the time-out; the service may still finish the operation",
    ABORTED: "the caller aborted the call; the service may still finish the operation",
    NETWORK: "the service could not be reached, or the browser refused its answer (not running, another port, an untrusted certificate, or a page the service does not serve)",
    HTTP_STATUS: "the service refused the request with an HTTP error",
    NO_REPLY: "the service ran no function (an unknown function name)",
    BAD_REPLY: "the answer is not a reply of this function",
};

// Status names to codes: STATUS.ERR_PIN_INCORRECT === 0x0A000024.
const STATUS = Object.freeze(Object.fromEntries(STATUS_TABLE.map(([code, name]) => [name, code])));

function hex8(n) {
    return "0x" + (n >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

// What a status means: { status, hex, name, meaning }; a status that is not
// in the table gets the name "UNKNOWN_STATUS".
function statusInfo(status) {
    const row = STATUS_TABLE.find(([code]) => code === status);
    if (row)
        return { status, hex: hex8(status), name: row[1], meaning: row[2] };
    const hex = typeof status === "number" ? hex8(status) : String(status);
    return { status, hex, name: "UNKNOWN_STATUS", meaning: "status " + hex + " is not one the service documents" };
}

class R5Error extends Error {
    // status: the service's status, or null; statusName: its name, or the
    // kind of failure when status is null; functionName: the JSON function
    // ("QuibexOpen"), when one was called.
    constructor(status, statusName, meaning, functionName, detail, httpStatus) {
        const where = functionName ? functionName + ": " : "";
        const code = status === null ? statusName : statusName + ", " + hex8(status);
        super(where + meaning + " (" + code + ")" + (detail ? ": " + detail : ""));
        this.name = "R5Error";
        this.status = status;
        this.statusName = statusName;
        this.meaning = meaning;
        this.functionName = functionName || null;
        this.httpStatus = httpStatus === undefined ? null : httpStatus;
    }
}

function statusError(functionName, status) {
    const info = statusInfo(status);
    return new R5Error(status, info.name, info.meaning, functionName);
}

function clientError(kind, functionName, detail, httpStatus) {
    return new R5Error(null, kind, CLIENT_FAILURES[kind], functionName, detail, httpStatus);
}

// ---- Constants of the requests ------------------------------------------------

// passWdType values.
const PIN = Object.freeze({
    ADMIN: 0,                  // the administrator PIN
    USER: 1,                   // the user PIN
    NONE: 255,                 // open(): open the token without any PIN step
    OPEN_WITHOUT_PIN: 0x0A000801,  // open(): no PIN verified, the application marked
});

// method values of encrypt() and decrypt(); the key is the token's main key.
const METHOD = Object.freeze({
    DES_ECB: 0x801,
    DES_CBC: 0x802,
    TDES2_ECB: 0x1001,    // two-key Triple DES
    TDES2_CBC: 0x1002,
    TDES3_ECB: 0x2001,    // three-key Triple DES
    TDES3_CBC: 0x2002,
    AES128_ECB: 0x4001,
    AES128_CBC: 0x4002,
    AES192_ECB: 0x8001,
    AES192_CBC: 0x8002,
    AES256_ECB: 0x10001,
    AES256_CBC: 0x10002,
    SM4_ECB: 0x401,
    SM4_CBC: 0x402,
});

// paddingType values.
const PADDING = Object.freeze({
    NONE: 0,   // the input must be whole blocks (16 bytes for SM4, else 8)
    PKCS: 1,   // the token pads when encrypting and unpads when decrypting
});

// ---- Base64 -------------------------------------------------------------------

// Standard Base64 (RFC 4648) of bytes.
function toBase64(data) {
    const bytes = asBytes(data, "data", null);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
}

// The bytes of standard Base64 text; throws an R5Error (BAD_ARGUMENT) for
// text that is not Base64.
function fromBase64(text) {
    if (typeof text !== "string" || !/^[A-Za-z0-9+/\s]*={0,2}\s*$/.test(text))
        throw clientError("BAD_ARGUMENT", null, "not Base64 text");
    let binary;
    try {
        binary = atob(text.replace(/\s+/g, ""));
    } catch (e) {
        throw clientError("BAD_ARGUMENT", null, "not Base64 text");
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// ---- Arguments ----------------------------------------------------------------

function asBytes(data, what, functionName) {
    if (data instanceof Uint8Array)
        return data;
    if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== "undefined" && data instanceof SharedArrayBuffer))
        return new Uint8Array(data);
    if (ArrayBuffer.isView(data))
        return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (Array.isArray(data) && data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255))
        return Uint8Array.from(data);
    throw clientError("BAD_ARGUMENT", functionName, what + " must be bytes (a Uint8Array, an ArrayBuffer or an array of byte values)");
}

function checkText(value, what, functionName) {
    if (typeof value !== "string")
        throw clientError("BAD_ARGUMENT", functionName, what + " must be a string");
    return value;
}

function checkUid(uid, functionName) {
    if (typeof uid !== "string" || uid === "")
        throw clientError("BAD_ARGUMENT", functionName, "the token's UID must be a non-empty string");
    return uid;
}

function checkNumber(value, what, functionName) {
    if (!Number.isInteger(value) || value < 0 || value > 0xFFFFFFFF)
        throw clientError("BAD_ARGUMENT", functionName, what + " must be an integer from 0 to 4294967295");
    return value;
}

// ---- The exchange -------------------------------------------------------------

const DEFAULTS = Object.freeze({
    baseUrl: "http://127.0.0.1:51111",
    path: "/R5_Client",
    timeout: 30000,
    contentType: "text/plain;charset=UTF-8",
    credentials: "same-origin",
});

function mergeSettings(base, options) {
    const merged = Object.assign({}, base);
    if (options === undefined || options === null)
        return Object.freeze(merged);
    if (typeof options !== "object")
        throw clientError("BAD_ARGUMENT", null, "options must be an object");
    for (const key of Object.keys(options)) {
        if (!Object.prototype.hasOwnProperty.call(DEFAULTS, key))
            throw clientError("BAD_ARGUMENT", null, "unknown option " + key);
        if (options[key] !== undefined)
            merged[key] = options[key];
    }
    if (typeof merged.baseUrl !== "string" || !/^https?:\/\/[^/]/i.test(merged.baseUrl))
        throw clientError("BAD_ARGUMENT", null, "baseUrl must be an http: or https: URL");
    if (merged.path !== "/R5_Client" && merged.path !== "/R5_Admin")
        throw clientError("BAD_ARGUMENT", null, "path must be /R5_Client or /R5_Admin");
    checkTimeout(merged.timeout, null);
    checkText(merged.contentType, "contentType", null);
    if (!["omit", "same-origin", "include"].includes(merged.credentials))
        throw clientError("BAD_ARGUMENT", null, "credentials must be omit, same-origin or include");
    return Object.freeze(merged);
}

function checkTimeout(timeout, functionName) {
    if (typeof timeout !== "number" || !(timeout >= 0) || !Number.isFinite(timeout))
        throw clientError("BAD_ARGUMENT", functionName, "timeout must be a number of milliseconds, 0 for none");
    return timeout;
}

function callOptions(options, functionName) {
    if (options === undefined || options === null)
        return {};
    if (typeof options !== "object")
        throw clientError("BAD_ARGUMENT", functionName, "the call's options must be an object");
    for (const key of Object.keys(options)) {
        if (key !== "timeout" && key !== "signal")
            throw clientError("BAD_ARGUMENT", functionName, "unknown call option " + key);
    }
    if (options.timeout !== undefined)
        checkTimeout(options.timeout, functionName);
    return options;
}

// Posts one request and gives the reply object, whatever its status.
async function exchange(settings, request, options) {
    const name = request.function;
    const opts = callOptions(options, name);
    const timeout = opts.timeout !== undefined ? opts.timeout : settings.timeout;
    const signal = opts.signal;
    if (signal && signal.aborted)
        throw clientError("ABORTED", name);

    const controller = new AbortController();
    let timedOut = false;
    const timer = timeout > 0 ? setTimeout(() => { timedOut = true; controller.abort(); }, timeout) : null;
    const onAbort = () => controller.abort();
    if (signal)
        signal.addEventListener("abort", onAbort, { once: true });

    let response, text;
    try {
        response = await fetch(new URL(settings.path, settings.baseUrl).href, {
            method: "POST",
            headers: { "Content-Type": settings.contentType },
            body: "json=" + JSON.stringify(request),
            credentials: settings.credentials,
            cache: "no-store",
            signal: controller.signal,
        });
        text = await response.text();
    } catch (e) {
        if (timedOut)
            throw clientError("TIMEOUT", name, "after " + timeout + " ms");
        if (signal && signal.aborted)
            throw clientError("ABORTED", name);
        throw clientError("NETWORK", name, String(e && e.message ? e.message : e));
    } finally {
        if (timer !== null)
            clearTimeout(timer);
        if (signal)
            signal.removeEventListener("abort", onAbort);
    }

    if (response.status !== 200)
        throw clientError("HTTP_STATUS", name, "HTTP " + response.status, response.status);
    if (text === "")
        throw clientError("NO_REPLY", name);
    let reply;
    try {
        reply = JSON.parse(text);
    } catch (e) {
        throw clientError("BAD_REPLY", name, "not JSON");
    }
    if (reply === null || typeof reply !== "object" || reply.function !== name || !Number.isInteger(reply.errorCode))
        throw clientError("BAD_REPLY", name, "no function or errorCode");
    return reply;
}

// Posts one request; rejects unless the status is 0.
async function run(settings, request, options) {
    const reply = await exchange(settings, request, options);
    if (reply.errorCode !== 0)
        throw statusError(request.function, reply.errorCode);
    return reply;
}

function member(reply, name, kind) {
    const value = reply[name];
    const ok = kind === "number" ? Number.isInteger(value) : typeof value === "string";
    if (!ok)
        throw clientError("BAD_REPLY", reply.function, "no " + name + " in the reply");
    return value;
}

function bytesMember(reply, name) {
    const text = member(reply, name, "string");
    try {
        return fromBase64(text);
    } catch (e) {
        throw clientError("BAD_REPLY", reply.function, name + " is not Base64");
    }
}

// ---- The functions ------------------------------------------------------------

function makeFunctions(settingsOf) {
    const go = (request, options) => run(settingsOf(), request, options);
    const F = {};

    // Any JSON function by its full name, with its members as given: the
    // reply object. Rejects unless the status is 0.
    F.call = async (functionName, members, options) => {
        checkText(functionName, "the function name", null);
        if (members !== undefined && (members === null || typeof members !== "object" || Array.isArray(members)))
            throw clientError("BAD_ARGUMENT", functionName, "members must be an object");
        return go(Object.assign({}, members, { function: functionName }), options);
    };

    // The status the service stored last (its value, not a failure); a
    // uid names the token the request resolves first.
    F.getLastError = async (uid, options) => {
        const request = { function: "QuibexGetLastError" };
        if (uid !== undefined && uid !== null)
            request.keyUID = checkUid(uid, request.function);
        const reply = await exchange(settingsOf(), request, options);
        return reply.errorCode;
    };

    F.getVersion = async (options) =>
        member(await go({ function: "QuibexGetVersion" }, options), "outData", "string");

    // The number of attached tokens; it also refreshes the service's list.
    F.findDevice = async (options) => {
        const name = "QuibexFindDevice";
        const reply = await exchange(settingsOf(), { function: name }, options);
        if (reply.errorCode !== 0)
            throw statusError(name, reply.errorCode);
        return member(reply, "devCount", "number");
    };

    // The UID of the token at a 1-based index of the list.
    F.getUID = async (index, options) =>
        member(await go({ function: "QuibexGetUID", keyIndex: checkNumber(index, "index", "QuibexGetUID") }, options),
               "outData", "string");

    // The UIDs of every attached token (findDevice, then getUID for each).
    F.listTokens = async (options) => {
        const count = await F.findDevice(options);
        const uids = [];
        for (let i = 1; i <= count; ++i)
            uids.push(await F.getUID(i, options));
        return uids;
    };

    // Opens the token and verifies the PIN of type (PIN.USER, PIN.ADMIN), or
    // none (PIN.NONE, PIN.OPEN_WITHOUT_PIN). The type is required: the
    // service would take a missing one for the administrator PIN.
    F.open = async (uid, pin, type, options) => {
        const name = "QuibexOpen";
        await go({ function: name, keyUID: checkUid(uid, name), passWd: checkText(pin, "the PIN", name),
                   passWdType: checkNumber(type, "the PIN type", name) }, options);
    };

    F.close = async (uid, options) => {
        await go({ function: "QuibexClose", keyUID: checkUid(uid, "QuibexClose") }, options);
    };

    F.changePwd = async (uid, oldPin, newPin, type, options) => {
        const name = "QuibexChangePwd";
        await go({ function: name, keyUID: checkUid(uid, name), oldUpin: checkText(oldPin, "the old PIN", name),
                   newUpin: checkText(newPin, "the new PIN", name),
                   passWdType: checkNumber(type, "the PIN type", name) }, options);
    };

    // Sets a new user PIN with the administrator PIN, and restores its tries.
    F.unlockPwd = async (uid, adminPin, newUserPin, options) => {
        const name = "QuibexUnlockPwd";
        await go({ function: name, keyUID: checkUid(uid, name), SuperPin: checkText(adminPin, "the administrator PIN", name),
                   UserPin: checkText(newUserPin, "the new user PIN", name) }, options);
    };

    // The tries left of the PIN of type.
    F.pwdRetryCount = async (uid, type, options) => {
        const name = "QuibexPwdRetryCount";
        const reply = await go({ function: name, keyUID: checkUid(uid, name),
                                 passWdType: checkNumber(type, "the PIN type", name) }, options);
        return member(reply, "pwdRetryCount", "number");
    };

    // SHA-1 over data followed by the token's seed (needs the user PIN).
    F.sha1WithSeed = async (uid, data, options) => {
        const name = "QuibexSHA1WithSeed";
        return bytesMember(await go({ function: name, keyUID: checkUid(uid, name),
                                      random: toBase64(asBytes(data, "data", name)) }, options), "outData");
    };

    F.genRandom = async (uid, length, options) => {
        const name = "QuibexGenRandom";
        return bytesMember(await go({ function: name, keyUID: checkUid(uid, name),
                                      inDataLen: checkNumber(length, "length", name) }, options), "outData");
    };

    const reader = (name) => async (uid, offset, length, options) =>
        bytesMember(await go({ function: name, keyUID: checkUid(uid, name), offset: checkNumber(offset, "offset", name),
                               inDataLen: checkNumber(length, "length", name) }, options), "outData");
    const writer = (name) => async (uid, offset, data, options) => {
        await go({ function: name, keyUID: checkUid(uid, name), offset: checkNumber(offset, "offset", name),
                   inData: toBase64(asBytes(data, "data", name)) }, options);
    };
    // Reads give what the area holds from offset on, at most length bytes.
    F.readSecureStorage = reader("QuibexReadSecureStorage");
    F.writeSecureStorage = writer("QuibexWriteSecureStorage");
    F.readUserStorage = reader("QuibexReadUserStorage");
    F.writeUserStorage = writer("QuibexWriteUserStorage");
    F.readSecureStorageByAdmin = reader("QuibexReadSecureStorageByAdmin");
    F.writeSecureStorageByAdmin = writer("QuibexWriteSecureStorageByAdmin");

    // Enciphers text (converted to the token's code page) under the main key.
    F.encrypt = async (uid, method, paddingType, text, options) => {
        const name = "QuibexEncrypt";
        return bytesMember(await go({ function: name, keyUID: checkUid(uid, name),
                                      method: checkNumber(method, "method", name),
                                      paddingType: checkNumber(paddingType, "paddingType", name),
                                      inData: checkText(text, "the text", name) }, options), "outData");
    };

    // Deciphers bytes under the main key; the result is read as text in the
    // token's code page, up to its first zero byte.
    F.decrypt = async (uid, method, paddingType, data, options) => {
        const name = "QuibexDecrypt";
        return member(await go({ function: name, keyUID: checkUid(uid, name),
                                 method: checkNumber(method, "method", name),
                                 paddingType: checkNumber(paddingType, "paddingType", name),
                                 inData: toBase64(asBytes(data, "data", name)) }, options), "outData", "string");
    };

    F.getOpenType = async (uid, options) =>
        member(await go({ function: "QuibexGetOpenType", keyUID: checkUid(uid, "QuibexGetOpenType") }, options),
               "openType", "number");
    const textReader = (name) => async (uid, options) =>
        member(await go({ function: name, keyUID: checkUid(uid, name) }, options), "outData", "string");
    F.getLabel = textReader("QuibexGetLabel");
    F.getURL = textReader("QuibexGetURL");
    F.getCompanyName = textReader("QuibexGetCompanyName");
    F.getRemarks = textReader("QuibexGetRemarks");

    // Writes the user-information record (needs the administrator PIN):
    // { openType, label, Url, companyName, remarks, Tip }; a member left
    // out is written empty (0 for openType).
    F.setUserInfo = async (uid, info, options) => {
        const name = "QuibexSetUserInfo";
        if (info === null || typeof info !== "object")
            throw clientError("BAD_ARGUMENT", name, "the record must be an object");
        const request = { function: name, keyUID: checkUid(uid, name),
                          openType: checkNumber(info.openType === undefined ? 0 : info.openType, "openType", name) };
        for (const field of ["label", "Url", "companyName", "remarks", "Tip"])
            request[field] = checkText(info[field] === undefined ? "" : info[field], field, name);
        await go(request, options);
    };

    // The 32-byte seed and main keys (need the administrator PIN).
    F.setSeedKey = async (uid, key, options) => {
        const name = "QuibexSetSeedKey";
        await go({ function: name, keyUID: checkUid(uid, name), seedKey: toBase64(asBytes(key, "the key", name)) }, options);
    };
    F.setMainKey = async (uid, key, options) => {
        const name = "QuibexSetMainKey";
        await go({ function: name, keyUID: checkUid(uid, name), mainKey: toBase64(asBytes(key, "the key", name)) }, options);
    };

    // The reset exchange. The user's side makes a request on the token ...
    F.genResetPwdRequest = async (uid, userInfo, options) => {
        const name = "QuibexGenResetPwdRequest";
        return bytesMember(await go({ function: name, keyUID: checkUid(uid, name),
                                      userInfo: checkText(userInfo, "the user information", name) }, options), "outData");
    };
    // ... the administrator answers it without a token, from the main key
    // (its first 24 bytes), the administrator PIN and the new user PIN ...
    F.genResetpwdResponse = async (mainKey, request, adminPin, newUserPin, options) => {
        const name = "QuibexGenResetpwdResponse";
        return bytesMember(await go({ function: name, mainKey: toBase64(asBytes(mainKey, "the main key", name)),
                                      request: toBase64(asBytes(request, "the request", name)),
                                      SuperPin: checkText(adminPin, "the administrator PIN", name),
                                      newUpin: checkText(newUserPin, "the new user PIN", name) }, options), "outData");
    };
    // ... and the user's token takes the response, which sets the user PIN.
    F.resetPassword = async (uid, response, options) => {
        const name = "QuibexResetPassword";
        await go({ function: name, keyUID: checkUid(uid, name),
                   response: toBase64(asBytes(response, "the response", name)) }, options);
    };

    // The fingerprint of this machine's network adapter: 40 hex digits.
    F.getMacAddr = async (options) =>
        member(await go({ function: "QuibexGetMacAddr" }, options), "outData", "string");

    return Object.freeze(F);
}

// A client with its own settings: an object with every function below.
function createClient(options) {
    const settings = mergeSettings(DEFAULTS, options);
    const client = makeFunctions(() => settings);
    return Object.freeze(Object.assign({ settings }, client));
}

let moduleSettings = DEFAULTS;
const moduleFunctions = makeFunctions(() => moduleSettings);

// Changes the settings of the functions below (those given; the others stay)
// and returns the settings now in force.
function configure(options) {
    moduleSettings = mergeSettings(moduleSettings, options);
    return moduleSettings;
}

const call = moduleFunctions.call;
const getLastError = moduleFunctions.getLastError;
const getVersion = moduleFunctions.getVersion;
const findDevice = moduleFunctions.findDevice;
const getUID = moduleFunctions.getUID;
const listTokens = moduleFunctions.listTokens;
const open = moduleFunctions.open;
const close = moduleFunctions.close;
const changePwd = moduleFunctions.changePwd;
const unlockPwd = moduleFunctions.unlockPwd;
const pwdRetryCount = moduleFunctions.pwdRetryCount;
const sha1WithSeed = moduleFunctions.sha1WithSeed;
const genRandom = moduleFunctions.genRandom;
const readSecureStorage = moduleFunctions.readSecureStorage;
const writeSecureStorage = moduleFunctions.writeSecureStorage;
const readUserStorage = moduleFunctions.readUserStorage;
const writeUserStorage = moduleFunctions.writeUserStorage;
const readSecureStorageByAdmin = moduleFunctions.readSecureStorageByAdmin;
const writeSecureStorageByAdmin = moduleFunctions.writeSecureStorageByAdmin;
const encrypt = moduleFunctions.encrypt;
const decrypt = moduleFunctions.decrypt;
const getOpenType = moduleFunctions.getOpenType;
const getLabel = moduleFunctions.getLabel;
const getURL = moduleFunctions.getURL;
const getCompanyName = moduleFunctions.getCompanyName;
const getRemarks = moduleFunctions.getRemarks;
const setUserInfo = moduleFunctions.setUserInfo;
const setSeedKey = moduleFunctions.setSeedKey;
const setMainKey = moduleFunctions.setMainKey;
const genResetPwdRequest = moduleFunctions.genResetPwdRequest;
const genResetpwdResponse = moduleFunctions.genResetpwdResponse;
const resetPassword = moduleFunctions.resetPassword;
const getMacAddr = moduleFunctions.getMacAddr;

global.R5 = Object.freeze({
    STATUS: STATUS,
    statusInfo: statusInfo,
    R5Error: R5Error,
    PIN: PIN,
    METHOD: METHOD,
    PADDING: PADDING,
    toBase64: toBase64,
    fromBase64: fromBase64,
    createClient: createClient,
    configure: configure,
    call: call,
    getLastError: getLastError,
    getVersion: getVersion,
    findDevice: findDevice,
    getUID: getUID,
    listTokens: listTokens,
    open: open,
    close: close,
    changePwd: changePwd,
    unlockPwd: unlockPwd,
    pwdRetryCount: pwdRetryCount,
    sha1WithSeed: sha1WithSeed,
    genRandom: genRandom,
    readSecureStorage: readSecureStorage,
    writeSecureStorage: writeSecureStorage,
    readUserStorage: readUserStorage,
    writeUserStorage: writeUserStorage,
    readSecureStorageByAdmin: readSecureStorageByAdmin,
    writeSecureStorageByAdmin: writeSecureStorageByAdmin,
    encrypt: encrypt,
    decrypt: decrypt,
    getOpenType: getOpenType,
    getLabel: getLabel,
    getURL: getURL,
    getCompanyName: getCompanyName,
    getRemarks: getRemarks,
    setUserInfo: setUserInfo,
    setSeedKey: setSeedKey,
    setMainKey: setMainKey,
    genResetPwdRequest: genResetPwdRequest,
    genResetpwdResponse: genResetpwdResponse,
    resetPassword: resetPassword,
    getMacAddr: getMacAddr,
});
})(typeof globalThis !== "undefined" ? globalThis : self);
