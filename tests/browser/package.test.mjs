// r5.js as a package, without a browser: its plain-script build is the one
// the module makes, its status table says what the protocol document and
// the public header say, its types describe exactly what it exports and
// type-check a consumer, and `npm pack` gives a package that installs and
// imports by name.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { pathToFileURL } from "node:url";

import ts from "typescript";

import { makeTempDir, removeTempDirs, sourceDir, wwwDir } from "./support/processes.mjs";

const r5 = await import(pathToFileURL(join(wwwDir, "r5.js")).href);

after(removeTempDirs);

describe("the plain-script build", () => {
    it("is what the module makes", async () => {
        const { makeGlobalScript } = await import(pathToFileURL(join(sourceDir, "scripts", "make-r5-global.mjs")).href);
        const made = makeGlobalScript(readFileSync(join(wwwDir, "r5.js"), "utf8"));
        assert.ok(readFileSync(join(wwwDir, "r5.global.js"), "utf8") === made,
                  "www/r5.global.js is stale: run node scripts/make-r5-global.mjs");
    });

    it("refuses module forms a plain script cannot carry", async () => {
        const { makeGlobalScript } = await import(pathToFileURL(join(sourceDir, "scripts", "make-r5-global.mjs")).href);
        for (const source of ['import x from "./x.js";', "export default 1;", "export { a };", "const u = import.meta.url;",
                              "  export const indented = 1;", "const nothing = 1;"])
            assert.throws(() => makeGlobalScript(source), Error, source);
        assert.match(makeGlobalScript("export async function f() {}\nexport const g = 1;"),
                     /\nasync function f\(\) \{\}\nconst g = 1;\n[\s\S]*global\.R5 = Object\.freeze\(\{\n {4}f: f,\n {4}g: g,\n\}\);/);
    });
});

describe("the status table", () => {
    // "| 0x0A000024 | 167772196 | ERR_PIN_INCORRECT | wrong PIN; ... |" rows
    // of plugin/PROTOCOL.md.
    const documented = new Map();
    for (const line of readFileSync(join(sourceDir, "plugin", "PROTOCOL.md"), "utf8").split("\n")) {
        const m = /^\| (0x[0-9A-F]{8}) \| (\d+) \| (\w+) \| (.+) \|$/.exec(line);
        if (m)
            documented.set(Number(m[1]), { decimal: Number(m[2]), name: m[3], meaning: m[4].replaceAll("`", "") });
    }
    // "#define QUIBEX_ERR_PIN_INCORRECT 0x0A000024u" of the public header.
    const header = new Map();
    for (const m of readFileSync(join(sourceDir, "api", "quibex_api.h"), "utf8")
        .matchAll(/^#define QUIBEX_((?:OK|ERR_\w+)) (0x[0-9A-F]{8})u$/gm))
        header.set(Number(m[2]), m[1]);

    it("holds the statuses of the protocol document with their meanings", () => {
        assert.ok(documented.size >= 30, "the document's table was not found");
        const known = Object.values(r5.STATUS).sort((a, b) => a - b);
        assert.deepEqual(known, Array.from(documented.keys()).sort((a, b) => a - b));
        for (const [code, row] of documented) {
            assert.equal(row.decimal, code, "the document's decimal of " + row.meaning);
            assert.equal(r5.statusInfo(code).meaning, row.meaning);
            assert.equal(r5.statusInfo(code).name, row.name);
        }
    });

    it("names them as the public header does", () => {
        for (const [name, code] of Object.entries(r5.STATUS))
            assert.equal(header.get(code), name, "0x" + code.toString(16));
    });
});

describe("the types", () => {
    const dts = join(wwwDir, "r5.d.ts");

    it("declare exactly the values the module exports", () => {
        const program = ts.createProgram([dts], { strict: true, noEmit: true, lib: ["lib.es2022.d.ts", "lib.dom.d.ts"] });
        const checker = program.getTypeChecker();
        const file = program.getSourceFile(dts);
        const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(file))
            .filter((symbol) => symbol.flags & ts.SymbolFlags.Value)
            .map((symbol) => symbol.name)
            .sort();
        assert.deepEqual(declared, Object.keys(r5).sort());
        // Every function of a client is one of the module's too.
        const client = checker.getDeclaredTypeOfSymbol(checker.getExportsOfModule(checker.getSymbolAtLocation(file))
            .find((symbol) => symbol.name === "Client"));
        for (const member of client.getProperties())
            assert.equal(typeof r5[member.name], "function", member.name);
        assert.deepEqual(Object.keys(r5.createClient()).filter((k) => k !== "settings").sort(),
                         client.getProperties().map((m) => m.name).sort());
    });
});

describe("the npm package", () => {
    it("packs r5.js, its plain build and its types, installs, imports by name and type-checks a consumer", () => {
        const work = makeTempDir("r5-package-");
        const npm = (args, cwd) => execFileSync("npm", args, { cwd, encoding: "utf8", env: Object.assign({}, process.env, { npm_config_audit: "false", npm_config_fund: "false", npm_config_update_notifier: "false" }) });

        const [packed] = JSON.parse(npm(["pack", "--json", "--pack-destination", work], wwwDir));
        assert.equal(packed.name, "quibex-r5-client");
        assert.deepEqual(packed.files.map((f) => f.path).sort(), ["package.json", "r5.d.ts", "r5.global.js", "r5.js"]);

        const app = join(work, "app");
        execFileSync("mkdir", [app]);
        writeFileSync(join(app, "package.json"), JSON.stringify({ name: "app", version: "1.0.0", private: true, type: "module" }));
        npm(["install", "--offline", "--no-save", join(work, packed.filename)], app);

        const imported = execFileSync(process.execPath, ["--input-type=module", "-e",
            'import * as r5 from "quibex-r5-client"; await import("quibex-r5-client/global");' +
            'console.log(JSON.stringify({ keys: Object.keys(r5).length, global: typeof globalThis.R5.open, hex: r5.statusInfo(r5.STATUS.ERR_PIN_LOCKED).hex }));'],
            { cwd: app, encoding: "utf8" });
        assert.deepEqual(JSON.parse(imported), { keys: Object.keys(r5).length, global: "function", hex: "0x0A000025" });

        writeFileSync(join(app, "consumer.ts"), readFileSync(new URL("./fixtures/consumer.ts", import.meta.url)));
        const program = ts.createProgram([join(app, "consumer.ts")], {
            strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext,
            moduleResolution: ts.ModuleResolutionKind.NodeNext, lib: ["lib.es2022.d.ts", "lib.dom.d.ts"],
            noUnusedLocals: true, types: [],
        });
        const problems = ts.getPreEmitDiagnostics(program).map((d) =>
            (d.file ? d.file.fileName.replace(app + "/", "") + ":" + (d.file.getLineAndCharacterOfPosition(d.start).line + 1) + ": " : "") +
            ts.flattenDiagnosticMessageText(d.messageText, "\n"));
        assert.deepEqual(problems, []);
    });
});
