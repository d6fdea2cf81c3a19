// A loopback HTTP server for the web UI tests: it serves the UI tree under /ui/ (the
// vendored libraries straight from node_modules) and fakes the engine's API under /api/
// with the routes and XML answers of the real one. Every API request is recorded.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const { LIBS, modules } = require('../../webui/scripts/vendor.js');

const Token = '3735928559';
const Types = { '.html': 'text/html; charset=utf-8', '.js': 'application/javascript', '.css': 'text/css' };

function xml(body) {
    return '<?xml version="1.0" encoding="utf-8"?>\n' + body;
}

function esc(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function el(name, text) {
    return `<${name}>${esc(text)}</${name}>`;
}

class FakeEngine {
    constructor(uiRoot) {
        this.uiRoot = uiRoot;
        this.requests = [];             // {route, query}
        this.stray = [];                // requests outside /ui/ and /api/
        this.badToken = [];
        this.external = [];             // requests to the outside-service stand-ins
        this.handlers = {};             // route -> (query, res) => [status, body] | undefined
        this.status = { HubConnection: 'connected', HubMode: 'active', Nick: 'me', ShareSize: '1500000',
            Uploads: 'enabled', DownloadDir: '/home/user/Загрузки', DownloadSpeed: '2048', UploadSpeed: '999', Uptime: '5' };
        this.downloads = [];
        this.completed = [];
        this.savedLater = false;        // the lists' Saved="later": a save failed, retried
        this.shares = [];
        this.settings = { DownloadDirectory: '/home/user/Загрузки', TCPPort: '4111', UDPPort: '4112', DownloadSlots: '10',
            UploadSlots: '5', DownloadSpeedLimit: '0', UploadSpeedLimit: '1048576', IgnoreShareHidden: 'true',
            IgnoreShareSystem: 'false', DoNotShareDownloaded: 'false' };
    }

    start() {
        this.server = http.createServer((req, res) => this.serve(req, res));
        return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
            this.origin = `http://127.0.0.1:${this.server.address().port}`;
            this.address = `${this.origin}/api/`;
            resolve(this);
        }));
    }

    stop() {
        return new Promise((resolve) => this.server.close(resolve));
    }

    on(route, handler) {
        this.handlers[route] = handler;
    }

    calls(route) {
        return this.requests.filter((r) => r.route === route);
    }

    serve(req, res) {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (url.pathname.startsWith('/ui/'))
            return this.serveFile(url.pathname.substring(4), res);
        if (/^\/(portal|collector|ads|ping)\//.test(url.pathname))
            return this.serveOutside(url, res);
        if (!url.pathname.startsWith('/api/')) {
            if (url.pathname !== '/favicon.ico')    // the browser's own ask
                this.stray.push(req.url);
            res.writeHead(404);
            return res.end();
        }
        // The engine joins the non-empty path segments, so "//search/add" is "/search/add".
        const route = '/' + url.pathname.substring(5).split('/').filter((s) => s !== '').join('/');
        const query = {};
        for (const [k, v] of url.searchParams) if (k !== '_') query[k] = v;   // "_": jQuery's cache breaker
        const headers = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/xml' };
        if (query.auth_token !== Token) {
            this.badToken.push(route);
            res.writeHead(403, headers);
            return res.end();
        }
        this.requests.push({ route, query });
        let answer = this.handlers[route] ? this.handlers[route](query) : undefined;
        if (answer === undefined) answer = this.route(route, query);
        res.writeHead(answer[0], headers);
        res.end(answer[1] || '');
    }

    // Stand-ins for the outside services (portal, collector, advertising network, ping
    // address), so tests can point the page's service settings at loopback. A handler that
    // gives null leaves the request unanswered.
    serveOutside(url, res) {
        const query = {};
        for (const [k, v] of url.searchParams) query[k] = v;
        this.external.push({ path: url.pathname, query, raw: url.search });
        const answer = this.handlers[url.pathname] ? this.handlers[url.pathname](query) : [200, ''];
        if (answer === null) return;
        res.writeHead(answer[0], { 'Access-Control-Allow-Origin': '*', 'Content-Type': answer[2] || 'text/plain' });
        res.end(answer[1] || '');
    }

    serveFile(rel, res) {
        const lib = /^js\/lib\/(.+)$/.exec(rel);
        const file = lib ? path.join(modules, LIBS.src[lib[1]] || 'missing') : path.join(this.uiRoot, rel);
        fs.readFile(file, (err, data) => {
            if (err) {
                res.writeHead(404);
                return res.end();
            }
            res.writeHead(200, { 'Content-Type': Types[path.extname(file)] || 'application/octet-stream' });
            res.end(data);
        });
    }

    downloadXml(d) {
        return '<Download>' + el('TTH', d.tth) + el('Path', '/home/user') + el('FileName', d.name) + el('Size', d.size) +
            el('Type', d.type || 'VIDEO') + el('Downloaded', d.downloaded || 0) + el('Priority', d.priority || 'normal') +
            el('Speed', d.speed || 0) + el('Sources', d.sources || 0) + el('Peers', d.peers || 0) +
            (d.error ? el('Error', d.error) : '') + el('WaitTime', d.wait || 0) + '</Download>';
    }

    listsRoot() {
        return this.savedLater ? '<Downloads Saved="later">' : '<Downloads>';
    }

    route(route, q) {
        switch (route) {
        case '/status':
            return [200, xml('<Status>' + Object.keys(this.status).map((k) => el(k, this.status[k])).join('') + '</Status>')];
        case '/downloads/list':
            return [200, xml(this.listsRoot() + this.downloads.map((d) => this.downloadXml(d)).join('') + '</Downloads>')];
        case '/downloads/completed/list':
            return [200, xml(this.listsRoot() + this.completed.map((d) => '<Download>' + el('TTH', d.tth) + el('Path', '/x') +
                el('FileName', d.name) + el('Size', d.size) + el('Type', 'VIDEO') + el('Status', 'DownloadValid') +
                '</Download>').join('') + '</Downloads>')];
        case '/share/list':
            return [200, xml('<Shares>' + this.shares.map((s) => `<Share type="${s.type || 'dir'}">` + el('Size', s.size || 0) +
                el('Name', s.name) + el('Path', s.path) + '</Share>').join('') + '</Shares>')];
        case '/settings/list':
            return [200, xml('<Settings>' + Object.keys(this.settings).map((k) => el(k, this.settings[k])).join('') + '</Settings>')];
        case '/search/add':
            return [200, xml('<Search><id>7</id></Search>')];
        default:
            return [200, ''];
        }
    }
}

module.exports = { FakeEngine, Token, xml, el, esc };
