// Types of r5.js, the R5 token from a web page through R5Plugind32.
// The plain-script build r5.global.js defines the same names as the
// global R5.
export as namespace R5;

/** Bytes as r5.js takes them. */
export type Bytes = Uint8Array | ArrayBufferLike | ArrayBufferView | readonly number[];

export interface Settings {
    /** Where the service is: "http://127.0.0.1:51111" (default) or "https://localhost:51121". */
    readonly baseUrl: string;
    /** "/R5_Client" (default) or "/R5_Admin"; both are the same service. */
    readonly path: "/R5_Client" | "/R5_Admin";
    /** Milliseconds per call, 0 for none; default 30000. */
    readonly timeout: number;
    /** Content type of each request; default "text/plain;charset=UTF-8" (no preflight). */
    readonly contentType: string;
    /** fetch()'s credentials mode; default "same-origin". */
    readonly credentials: "omit" | "same-origin" | "include";
}

export type Options = Partial<Settings>;

/** Options of one call. */
export interface CallOptions {
    /** Milliseconds for this call, 0 for none. */
    timeout?: number;
    /** Aborts the call (the service may still finish the operation). */
    signal?: AbortSignal;
}

/** Names of the statuses the service answers with. */
export type StatusName =
    | "OK" | "ERR_FAIL" | "ERR_UNKNOWN" | "ERR_INVALID_HANDLE" | "ERR_INVALID_PARAM"
    | "ERR_IN_DATA_LENGTH" | "ERR_IN_DATA" | "ERR_HASH_NOT_EQUAL" | "ERR_KEY_NOT_FOUND"
    | "ERR_CERT_NOT_FOUND" | "ERR_BUFFER_TOO_SMALL" | "ERR_DEVICE_REMOVED" | "ERR_PIN_INCORRECT"
    | "ERR_PIN_LOCKED" | "ERR_APPLICATION_EXISTS" | "ERR_NOT_LOGGED_IN" | "ERR_NOT_FOUND"
    | "ERR_FILE_EXISTS" | "ERR_NO_ROOM" | "ERR_FILE_NOT_FOUND" | "ERR_NOT_OPENED"
    | "ERR_EXT_NOT_ALLOWED" | "ERR_TOKEN_6B00" | "ERR_TOKEN_6A91" | "ERR_TOKEN_6E02"
    | "ERR_TOKEN_6A9A" | "ERR_TOKEN_6F01" | "ERR_TOKEN_6F02" | "ERR_TOKEN_6F09"
    | "ERR_TOKEN_6F0A" | "ERR_TOKEN_6F0B";

/** Failures in which no status came back. */
export type FailureName =
    | "BAD_ARGUMENT" | "TIMEOUT" | "ABORTED" | "NETWORK" | "HTTP_STATUS" | "NO_REPLY" | "BAD_REPLY";

/** Status names to codes: STATUS.ERR_PIN_INCORRECT === 0x0A000024. */
export const STATUS: Readonly<Record<StatusName, number>>;

export interface StatusInfo {
    status: number;
    /** "0x0A000024" */
    hex: string;
    name: StatusName | "UNKNOWN_STATUS";
    meaning: string;
}

export function statusInfo(status: number): StatusInfo;

export class R5Error extends Error {
    readonly name: "R5Error";
    /** The service's status, or null when none came back. */
    readonly status: number | null;
    /** The status's name, or the kind of failure when status is null. */
    readonly statusName: StatusName | FailureName | "UNKNOWN_STATUS";
    readonly meaning: string;
    /** The JSON function called ("QuibexOpen"), when there was one. */
    readonly functionName: string | null;
    /** The HTTP status of an HTTP_STATUS failure, else null. */
    readonly httpStatus: number | null;
    private constructor();
}

export const PIN: Readonly<{
    /** The administrator PIN. */
    ADMIN: 0;
    /** The user PIN. */
    USER: 1;
    /** open(): open the token without any PIN step. */
    NONE: 255;
    /** open(): open without verifying a PIN, marking the application. */
    OPEN_WITHOUT_PIN: 0x0A000801;
}>;

export const METHOD: Readonly<{
    DES_ECB: 0x801; DES_CBC: 0x802;
    TDES2_ECB: 0x1001; TDES2_CBC: 0x1002;
    TDES3_ECB: 0x2001; TDES3_CBC: 0x2002;
    AES128_ECB: 0x4001; AES128_CBC: 0x4002;
    AES192_ECB: 0x8001; AES192_CBC: 0x8002;
    AES256_ECB: 0x10001; AES256_CBC: 0x10002;
    SM4_ECB: 0x401; SM4_CBC: 0x402;
}>;

export const PADDING: Readonly<{
    /** The input must be whole blocks (16 bytes for SM4, else 8). */
    NONE: 0;
    /** The token pads when encrypting and unpads when decrypting. */
    PKCS: 1;
}>;

/** The user-information record. */
export interface UserInfo {
    openType?: number;
    label?: string;
    Url?: string;
    companyName?: string;
    remarks?: string;
    Tip?: string;
}

/** A reply object of the service. */
export interface Reply {
    function: string;
    errorCode: number;
    rtn: number;
    [member: string]: unknown;
}

/** Standard Base64 of bytes. */
export function toBase64(data: Bytes): string;
/** The bytes of standard Base64 text; throws an R5Error (BAD_ARGUMENT) for other text. */
export function fromBase64(text: string): Uint8Array;

export interface Client {
    /** Any JSON function by its full name ("QuibexGetVersion"): the reply object. */
    call(functionName: string, members?: Record<string, unknown>, options?: CallOptions): Promise<Reply>;
    /** The status the service stored last; uid names the token resolved first. */
    getLastError(uid?: string | null, options?: CallOptions): Promise<number>;
    /** "1.0.0.0" */
    getVersion(options?: CallOptions): Promise<string>;
    /** The number of attached tokens. */
    findDevice(options?: CallOptions): Promise<number>;
    /** The UID of the token at a 1-based index. */
    getUID(index: number, options?: CallOptions): Promise<string>;
    /** The UIDs of every attached token. */
    listTokens(options?: CallOptions): Promise<string[]>;
    open(uid: string, pin: string, type: number, options?: CallOptions): Promise<void>;
    close(uid: string, options?: CallOptions): Promise<void>;
    changePwd(uid: string, oldPin: string, newPin: string, type: number, options?: CallOptions): Promise<void>;
    unlockPwd(uid: string, adminPin: string, newUserPin: string, options?: CallOptions): Promise<void>;
    /** Tries left of the PIN of type. */
    pwdRetryCount(uid: string, type: number, options?: CallOptions): Promise<number>;
    /** SHA-1 over data followed by the token's seed: 20 bytes. */
    sha1WithSeed(uid: string, data: Bytes, options?: CallOptions): Promise<Uint8Array>;
    genRandom(uid: string, length: number, options?: CallOptions): Promise<Uint8Array>;
    readSecureStorage(uid: string, offset: number, length: number, options?: CallOptions): Promise<Uint8Array>;
    writeSecureStorage(uid: string, offset: number, data: Bytes, options?: CallOptions): Promise<void>;
    readUserStorage(uid: string, offset: number, length: number, options?: CallOptions): Promise<Uint8Array>;
    writeUserStorage(uid: string, offset: number, data: Bytes, options?: CallOptions): Promise<void>;
    readSecureStorageByAdmin(uid: string, offset: number, length: number, options?: CallOptions): Promise<Uint8Array>;
    writeSecureStorageByAdmin(uid: string, offset: number, data: Bytes, options?: CallOptions): Promise<void>;
    /** The ciphertext of text (in the token's code page). */
    encrypt(uid: string, method: number, paddingType: number, text: string, options?: CallOptions): Promise<Uint8Array>;
    /** The plain text of data, up to its first zero byte. */
    decrypt(uid: string, method: number, paddingType: number, data: Bytes, options?: CallOptions): Promise<string>;
    getOpenType(uid: string, options?: CallOptions): Promise<number>;
    getLabel(uid: string, options?: CallOptions): Promise<string>;
    getURL(uid: string, options?: CallOptions): Promise<string>;
    getCompanyName(uid: string, options?: CallOptions): Promise<string>;
    getRemarks(uid: string, options?: CallOptions): Promise<string>;
    setUserInfo(uid: string, info: UserInfo, options?: CallOptions): Promise<void>;
    setSeedKey(uid: string, key: Bytes, options?: CallOptions): Promise<void>;
    setMainKey(uid: string, key: Bytes, options?: CallOptions): Promise<void>;
    /** The user's reset request (152 bytes). */
    genResetPwdRequest(uid: string, userInfo: string, options?: CallOptions): Promise<Uint8Array>;
    /** The administrator's response to a reset request (168 bytes); no token needed. */
    genResetpwdResponse(mainKey: Bytes, request: Bytes, adminPin: string, newUserPin: string,
                        options?: CallOptions): Promise<Uint8Array>;
    resetPassword(uid: string, response: Bytes, options?: CallOptions): Promise<void>;
    /** The fingerprint of this machine's network adapter: 40 upper-case hex digits. */
    getMacAddr(options?: CallOptions): Promise<string>;
}

/** A client with settings of its own. */
export function createClient(options?: Options): Client & { readonly settings: Settings };

/** Changes the settings of the module's functions; the settings now in force. */
export function configure(options?: Options): Settings;

export const call: Client["call"];
export const getLastError: Client["getLastError"];
export const getVersion: Client["getVersion"];
export const findDevice: Client["findDevice"];
export const getUID: Client["getUID"];
export const listTokens: Client["listTokens"];
export const open: Client["open"];
export const close: Client["close"];
export const changePwd: Client["changePwd"];
export const unlockPwd: Client["unlockPwd"];
export const pwdRetryCount: Client["pwdRetryCount"];
export const sha1WithSeed: Client["sha1WithSeed"];
export const genRandom: Client["genRandom"];
export const readSecureStorage: Client["readSecureStorage"];
export const writeSecureStorage: Client["writeSecureStorage"];
export const readUserStorage: Client["readUserStorage"];
export const writeUserStorage: Client["writeUserStorage"];
export const readSecureStorageByAdmin: Client["readSecureStorageByAdmin"];
export const writeSecureStorageByAdmin: Client["writeSecureStorageByAdmin"];
export const encrypt: Client["encrypt"];
export const decrypt: Client["decrypt"];
export const getOpenType: Client["getOpenType"];
export const getLabel: Client["getLabel"];
export const getURL: Client["getURL"];
export const getCompanyName: Client["getCompanyName"];
export const getRemarks: Client["getRemarks"];
export const setUserInfo: Client["setUserInfo"];
export const setSeedKey: Client["setSeedKey"];
export const setMainKey: Client["setMainKey"];
export const genResetPwdRequest: Client["genResetPwdRequest"];
export const genResetpwdResponse: Client["genResetpwdResponse"];
export const resetPassword: Client["resetPassword"];
export const getMacAddr: Client["getMacAddr"];
