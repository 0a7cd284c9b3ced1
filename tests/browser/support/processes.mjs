// Test support: the real R5Plugind32 and r5vtoken as child processes, each
// run in a temporary directory of its own on free ports, a local CA and
// certificate made by the project's own script, and a small static web
// server for pages of another origin.
//
// Paths come from the environment that CTest sets: R5PLUGIND, R5VTOKEN and
// R5_SOURCE_DIR. Every process started here is stopped by its stop(), and
// killed at the latest when the test process exits.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = process.env.R5_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const wwwDir = join(sourceDir, "www");

function required(name) {
    const value = process.env[name];
    if (!value)
        throw new Error(`${name} is not set: run this test through CTest (scripts/test.sh)`);
    return value;
}

const children = new Set();
process.on("exit", () => {
    for (const child of children) {
        try {
            child.kill("SIGKILL");
        } catch (e) {
            // already gone
        }
    }
});

const tempDirs = [];
export function makeTempDir(prefix) {
    const dir = mkdtempSync(join(tmpdir(), prefix));
    tempDirs.push(dir);
    return dir;
}

export function removeTempDirs() {
    while (tempDirs.length > 0)
        rmSync(tempDirs.pop(), { recursive: true, force: true });
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls until check() gives a true value, which it returns; throws with
// what after timeoutMs (a deadline against hanging, not a measurement).
export async function waitUntil(what, check, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await check();
        if (value)
            return value;
        if (Date.now() > deadline)
            throw new Error("gave up waiting for " + what);
        await sleep(25);
    }
}

function portFree(port) {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.once("error", () => resolve(false));
        server.listen({ port, host: "127.0.0.1", exclusive: true }, () => server.close(() => resolve(true)));
    });
}

// A port p below the ephemeral range such that p and p + 10 are free now.
export async function freePortPair() {
    for (let i = 0; i < 200; ++i) {
        const p = 20000 + Math.floor(Math.random() * 12000);
        if ((await portFree(p)) && (await portFree(p + 10)))
            return p;
    }
    throw new Error("no free pair of ports");
}

function startChild(program, args, env, outputDir) {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    children.add(child);
    const state = { out: "", err: "", exit: null };
    child.stdout.setEncoding("utf8").on("data", (d) => { state.out += d; });
    child.stderr.setEncoding("utf8").on("data", (d) => { state.err += d; });
    state.exited = new Promise((resolve) => {
        child.on("exit", (code, signal) => {
            children.delete(child);
            state.exit = { code, signal };
            resolve(state.exit);
        });
    });
    return { child, state };
}

async function stopChild(proc) {
    if (proc.state.exit === null)
        proc.child.kill("SIGTERM");
    return proc.state.exited;
}

// The local CA and the service's certificate, made by scripts/local-cert.sh
// in a directory of their own: { dir, ca, certFile }.
export function makeLocalCertificate() {
    const dir = makeTempDir("r5-browser-ca-");
    const certFile = execFileSync("bash", [join(sourceDir, "scripts", "local-cert.sh"), dir], { encoding: "utf8" }).trim();
    return { dir, ca: join(dir, "ca.pem"), certFile };
}

// A HOME whose NSS database trusts the CA, made by scripts/trust-local-ca.sh
// (never the user's own database, never the system store).
export function makeTrustingHome(ca) {
    const home = makeTempDir("r5-browser-home-");
    execFileSync("bash", [join(sourceDir, "scripts", "trust-local-ca.sh"), "--ca", ca,
                          "--nssdb", join(home, ".pki", "nssdb"), "--no-system"], { stdio: "ignore" });
    return home;
}

export class VirtualToken {
    // Starts r5vtoken with a fresh state on a bus directory of its own, or
    // on the bus of another token.
    static async start({ serial = "R5VT0001", bus } = {}) {
        const dir = makeTempDir("r5-browser-token-");
        const token = new VirtualToken();
        token.dir = dir;
        token.bus = bus || join(dir, "bus");
        token.controlPath = join(dir, "control.sock");
        token.serial = serial;
        execFileSync("mkdir", ["-p", token.bus]);
        token.proc = startChild(required("R5VTOKEN"),
            ["--state", join(dir, "token.state"), "--bus", token.bus, "--serial", serial,
             "--interfaces", "hid-feature", "--control", token.controlPath],
            process.env);
        await waitUntil("r5vtoken to open its sockets", async () => {
            if (token.proc.state.exit !== null)
                throw new Error("r5vtoken exited: " + token.proc.state.err);
            return token.plugged() && existsSync(token.controlPath) && (await token.control("tries").catch(() => null));
        });
        return token;
    }

    // True while the token's interface socket is on the bus.
    plugged() {
        return readdirSync(this.bus).some((name) => name.endsWith("#" + this.serial.toLowerCase()));
    }

    // One control command; its answer line.
    control(line) {
        return new Promise((resolve, reject) => {
            const socket = net.createConnection(this.controlPath);
            let answer = "";
            socket.setEncoding("utf8");
            socket.on("connect", () => socket.write(line + "\n"));
            socket.on("data", (d) => {
                answer += d;
                const end = answer.indexOf("\n");
                if (end >= 0) {
                    socket.destroy();
                    resolve(answer.slice(0, end));
                }
            });
            socket.on("error", reject);
            socket.on("close", () => reject(new Error("control socket closed without an answer to " + line)));
        });
    }

    async stop() {
        return stopChild(this.proc);
    }
}

export class Service {
    // Starts R5Plugind32 on free ports with the given certificate, serving
    // www/, against the token's bus. allowedOrigins: the allow-list text
    // (R5_ALLOWED_ORIGINS), or undefined for none. The access log is on.
    static async start({ token, certFile, allowedOrigins } = {}) {
        for (let attempt = 0; ; ++attempt) {
            const dir = makeTempDir("r5-browser-service-");
            const port = await freePortPair();
            const env = Object.assign({}, process.env, {
                R5_VDEV_DIR: token.bus,
                R5_MUTEX_NAMESPACE: dir,
                XDG_CONFIG_HOME: dir,
                R5_CERT_FILE: certFile,
                R5_WWW_DIR: wwwDir,
                R5_DEBUG: "1",
            });
            delete env.R5_ALLOWED_ORIGINS;
            if (allowedOrigins !== undefined)
                env.R5_ALLOWED_ORIGINS = allowedOrigins;
            const proc = startChild(required("R5PLUGIND"), [String(port)], env);
            const started = await waitUntil("R5Plugind32 to start", () => {
                if (proc.state.exit !== null)
                    return "exited";
                return (proc.state.out.match(/Starting qPlugin/g) || []).length === 2 ? "started" : null;
            });
            if (started === "started") {
                const service = new Service();
                Object.assign(service, { proc, port, tlsPort: port + 10, dir });
                service.http = `http://127.0.0.1:${port}`;
                service.https = `https://localhost:${port + 10}`;
                return service;
            }
            // Another program took a port in the meantime: try other ports.
            if (attempt >= 4 || !/Error starting qPlugin/.test(proc.state.err))
                throw new Error("R5Plugind32 did not start: " + proc.state.err);
        }
    }

    // Access-log lines of every request answered so far: { peer, method,
    // path, status, note }. The log comes through a pipe: a request of our
    // own is sent and its line awaited, so that the lines of every request
    // answered before it have been read.
    async accessLog() {
        const marker = () => this.parseLog().filter((l) => l.path === "/r5.d.ts").length;
        const before = marker();
        const res = await fetch(this.http + "/r5.d.ts");
        await res.arrayBuffer();
        await waitUntil("the access log", () => marker() > before);
        return this.parseLog();
    }

    parseLog() {
        const lines = [];
        for (const line of this.proc.state.err.split("\n")) {
            const m = /^R5Plugind32: https? (\S+) "(\S+) (\S+)" (\d+) \d+(?: (.*))?$/.exec(line);
            if (m)
                lines.push({ peer: m[1], method: m[2], path: m[3], status: Number(m[4]), note: m[5] || "" });
        }
        return lines;
    }

    // Stops the service; its exit status must be 0 (under the sanitizers
    // too, where a leak or a fault changes it).
    async stop() {
        const exit = await stopChild(this.proc);
        if (exit.code !== 0)
            throw new Error(`R5Plugind32 ended with ${exit.code ?? exit.signal}: ${this.proc.state.err.slice(-4000)}`);
        return exit;
    }
}

const mediaTypes = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript" };

// A static web server on a free loopback port: routes maps a path to
// { file } (served from disk) or { body } (served as given, HTML unless
// type says otherwise). Answers 404 for anything else.
export async function startPageServer(routes) {
    const server = createServer((req, res) => {
        const path = new URL(req.url, "http://x").pathname;
        const route = routes[path];
        if (!route) {
            res.writeHead(404).end();
            return;
        }
        const body = route.file !== undefined ? readFileSync(route.file) : route.body;
        const type = route.type || mediaTypes[extname(route.file || path)] || mediaTypes[".html"];
        res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" }).end(body);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        port: server.address().port,
        close: () => new Promise((resolve) => {
            server.close(resolve);
            server.closeAllConnections();
        }),
    };
}

// The path of a file of www/, checked to stay inside it.
export function wwwFile(name) {
    const path = normalize(join(wwwDir, name));
    if (!path.startsWith(wwwDir + sep))
        throw new Error("not a file of www/: " + name);
    return path;
}
