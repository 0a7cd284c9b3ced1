#!/usr/bin/env node
// Makes www/r5.global.js, the plain-script build of the ES module www/r5.js
// for pages that do not use modules: the module's code in a function whose
// exports become the frozen global R5.
//
//   node scripts/make-r5-global.mjs           write www/r5.global.js
//   node scripts/make-r5-global.mjs --check   exit 1 when it is not what
//                                             r5.js makes (the test command
//                                             runs this)
//
// r5.js may use only "export function", "export async function",
// "export class", "export const" and "export let" at the start of a line;
// any other export form, an import or import.meta is refused here.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const www = join(dirname(fileURLToPath(import.meta.url)), "..", "www");
const modulePath = join(www, "r5.js");
const scriptPath = join(www, "r5.global.js");

export function makeGlobalScript(source) {
    const names = [];
    const lines = source.split("\n").map((line, i) => {
        if (/^\s*import\b/.test(line) || /\bimport\.meta\b/.test(line) || /^\s*export\s*(\{|\*|default\b)/.test(line))
            throw new Error(`r5.js line ${i + 1}: a module form the plain script cannot carry: ${line.trim()}`);
        const m = /^export\s+((?:async\s+)?function\*?|class|const|let)\s+([A-Za-z_$][\w$]*)/.exec(line);
        if (m) {
            names.push(m[2]);
            return line.replace(/^export\s+/, "");
        }
        if (/^\s*export\b/.test(line))
            throw new Error(`r5.js line ${i + 1}: an export the plain script cannot carry: ${line.trim()}`);
        return line;
    });
    if (names.length === 0)
        throw new Error("r5.js exports nothing");
    const body = lines.join("\n").replace(/\n+$/, "");
    return [
        "// Made from r5.js by scripts/make-r5-global.mjs: edit r5.js, then run it.",
        "// The same client as the ES module r5.js, for pages without modules:",
        "// <script src=\"r5.global.js\"></script> defines the global R5.",
        "(function (global) {",
        "\"use strict\";",
        "",
        body,
        "",
        "global.R5 = Object.freeze({",
        ...names.map((n) => `    ${n}: ${n},`),
        "});",
        "})(typeof globalThis !== \"undefined\" ? globalThis : self);",
        "",
    ].join("\n");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
    const args = process.argv.slice(2);
    const check = args[0] === "--check";
    if (args.length > (check ? 1 : 0)) {
        console.error("usage: make-r5-global.mjs [--check]");
        process.exit(2);
    }
    const wanted = makeGlobalScript(readFileSync(modulePath, "utf8"));
    if (check) {
        let current = null;
        try {
            current = readFileSync(scriptPath, "utf8");
        } catch (e) {
            // missing: reported below
        }
        if (current !== wanted) {
            console.error("www/r5.global.js is not what www/r5.js makes: run node scripts/make-r5-global.mjs");
            process.exit(1);
        }
        console.log("www/r5.global.js matches www/r5.js");
    } else {
        writeFileSync(scriptPath, wanted);
        console.log("wrote " + scriptPath);
    }
}
