// The generated resource list holds every file of both UI trees under its own name and the
// vendored libraries, which exist after the build.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { vendoredPaths } = require('../../webui/scripts/vendor.js');

const qrcPath = process.argv[2];
const webui = path.join(__dirname, '../../webui');

function walk(dir, rel, out) {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
        const r = rel ? `${rel}/${name}` : name;
        if (fs.statSync(path.join(dir, r)).isDirectory()) walk(dir, r, out);
        else out.push(r);
    }
    return out;
}

test('every UI file and vendored library is a resource', () => {
    const qrc = fs.readFileSync(qrcPath, 'utf8');
    const entries = new Map([...qrc.matchAll(/<file alias="([^"]+)">([^<]+)<\/file>/g)].map((m) => [m[1], m[2]]));
    const trees = ['src', 'child-src'].flatMap((t) => walk(webui, t, []));
    assert.ok(trees.includes('src/index.html') && trees.includes('src/js/tams.js'));
    for (const rel of trees)
        assert.equal(entries.get(rel), path.join(webui, rel), rel);
    for (const v of vendoredPaths()) {
        assert.ok(entries.has(v.rel), v.rel);
        assert.ok(fs.existsSync(entries.get(v.rel)), entries.get(v.rel) + ' was not copied');
    }
    assert.equal(entries.size, trees.length + vendoredPaths().length);
});
