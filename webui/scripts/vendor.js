#!/usr/bin/env node
// Copies the script libraries the web UI loads from node_modules into a vendored folder,
// so the resource trees carry plain files and nothing is fetched when the program runs.
//   node vendor.js <out-dir>       copies every library to <out-dir>/<tree>/js/lib/<name>
//   node vendor.js --list          prints the copied paths relative to <out-dir>, one a line
'use strict';
const fs = require('fs');
const path = require('path');

const modules = path.join(__dirname, '..', 'node_modules');

// Vendored name -> file in node_modules, per resource tree.
const LIBS = {
    'src': {
        'jquery.js': 'jquery/dist/jquery.min.js',
        'jquery.cookie.js': 'jquery.cookie/jquery.cookie.js',
        'xml2json.js': 'x2js/x2js.js',
    },
    'child-src': {
        'jquery.js': 'jquery/dist/jquery.min.js',
        'jquery-ui.js': 'jquery-ui/dist/jquery-ui.min.js',
        'jquery.cookie.js': 'jquery.cookie/jquery.cookie.js',
        'jquery.mousewheel.js': 'jquery-mousewheel/jquery.mousewheel.js',
        'jquery.mCustomScrollbar.js': 'malihu-custom-scrollbar-plugin/jquery.mCustomScrollbar.js',
        'jquery.mCustomScrollbar.css': 'malihu-custom-scrollbar-plugin/jquery.mCustomScrollbar.css',
        'handlebars.js': 'handlebars/dist/handlebars.min.js',
        'string.js': 'string/dist/string.min.js',
        'stacktrace.js': 'stacktrace-js/dist/stacktrace.min.js',
        'xml2json.js': 'x2js/x2js.js',
    },
};

function vendoredPaths() {
    const out = [];
    for (const tree of Object.keys(LIBS))
        for (const name of Object.keys(LIBS[tree]))
            out.push({ rel: `${tree}/js/lib/${name}`, from: path.join(modules, LIBS[tree][name]) });
    return out;
}

module.exports = { LIBS, modules, vendoredPaths };

if (require.main === module) {
    const arg = process.argv[2];
    if (!arg) {
        console.error('usage: vendor.js <out-dir> | --list');
        process.exit(2);
    }
    if (arg === '--list') {
        for (const p of vendoredPaths()) console.log(p.rel);
        process.exit(0);
    }
    for (const p of vendoredPaths()) {
        if (!fs.existsSync(p.from)) {
            console.error(`vendor.js: ${p.from} is missing; run "npm ci" in webui/ (scripts/deps.sh does)`);
            process.exit(1);
        }
        const to = path.join(arg, p.rel);
        fs.mkdirSync(path.dirname(to), { recursive: true });
        fs.copyFileSync(p.from, to);
    }
}
