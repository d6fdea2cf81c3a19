// The web UI in headless Chromium against a fake engine API on loopback, with the plug-in's
// script object and the program's bridge stubbed in the page.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('../../webui/node_modules/playwright-core');
const { FakeEngine, Token, xml } = require('./FakeEngine.js');

const UiRoot = path.join(__dirname, '../../webui/src');
const Stubs = fs.readFileSync(path.join(__dirname, 'PageStubs.js'), 'utf8');
const ShotDir = process.env.WEBUI_SCREENSHOT_DIR || os.tmpdir();
const Deadline = 10000;
const Tth = (c) => c.repeat(39);

let browser;

before(async () => {
    browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
});

after(async () => {
    if (browser) await browser.close();
});

async function until(what, predicate) {
    const end = Date.now() + Deadline;
    for (;;) {
        const value = await predicate();
        if (value) return value;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 25));
    }
}

// A fresh profile (context) per page; every request that leaves the fake engine is a failure.
async function openPage(engine, options = {}) {
    const context = await browser.newContext({ viewport: options.viewport || { width: 1100, height: 800 } });
    const page = await context.newPage();
    page.outside = [];
    page.console = [];
    page.errors = [];
    page.sent = [];     // API requests in the order the page made them
    page.on('request', (r) => {
        if (!r.url().startsWith(engine.origin) && !r.url().startsWith('data:')) page.outside.push(r.url());
        else if (r.url().startsWith(engine.address)) page.sent.push(new URL(r.url()));
    });
    page.on('console', (m) => page.console.push(m.text()));
    page.on('pageerror', (e) => page.errors.push(String(e)));
    const config = { address: engine.address, token: Token, defaultDir: options.defaultDir || '/home/user/Down & #loads',
        vlc: !!options.vlc, services: options.services };
    await page.addInitScript({ content: `${Stubs}(${JSON.stringify(config)});` });
    if (options.clock) await page.clock.install();
    await page.goto(`${engine.origin}/ui/index.html`);
    await page.waitForFunction(() => window.__stub && window.__stub.infoCallback);
    page.close2 = async () => {
        assert.deepEqual(page.errors, []);
        assert.deepEqual(page.outside, []);
        assert.deepEqual(engine.badToken, []);
        await context.close();
    };
    return page;
}

async function started(page) {
    await page.evaluate(() => window.__stub.finishStart());
    await page.waitForFunction(() => document.getElementById('statusMessage').classList.contains('hidden'));
}

async function withEngine(fn) {
    const engine = await new FakeEngine(UiRoot).start();
    try {
        await fn(engine);
    } finally {
        await engine.stop();
    }
}

// Header elements that the update notice overlaps (the window decides where it is shown).
function coveredByNotice() {
    const notice = document.getElementById('updNotice').getBoundingClientRect();
    return ['downloadSpeed', 'uploadSpeed', 'hubMode', 'tuneLink', 'checkUpdate', 'tab1', 'tab3', 'tab4'].filter((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return notice.width > 0 && r.left < notice.right && notice.left < r.right && r.top < notice.bottom && notice.top < r.bottom;
    });
}

const text = (page, sel) => page.locator(sel).first().evaluate((e) => e.textContent);

test('start flow: statuses, then the API address; the default folder is sent once, encoded', () => withEngine(async (engine) => {
    const page = await openPage(engine);
    await page.waitForFunction(() => /^Инициализация очереди загрузок\.*$/.test(document.getElementById('statusMessage').textContent));
    assert.equal(engine.requests.length, 0, 'no API request before the address is known');
    await started(page);

    const set = await until('the default folder', () => engine.calls('/settings/set')[0]);
    assert.deepEqual(set.query, { auth_token: Token, name: 'DownloadDirectory', value: '/home/user/Down & #loads' });
    assert.equal(await page.evaluate(() => localStorage.getItem('first_start')), '1');
    await until('lists after a status', () => engine.calls('/downloads/list').length && engine.calls('/share/list').length &&
        engine.calls('/downloads/completed/list').length);

    assert.equal(await text(page, '#hubMode'), 'активный');
    assert.equal(await text(page, '#downloadSpeed'), '2 КБ/с');
    assert.equal(await text(page, '#uploadSpeed'), '999 байт/с');
    assert.equal(await text(page, '#shareSize'), '1.43 МБ');
    assert.equal(await page.getAttribute('#openFolder', 'href'), 'file:///home/user/' + encodeURIComponent('Загрузки'));
    assert.ok(!(await page.locator('#tuneLink').getAttribute('class')).includes('disabled'));
    assert.ok(!(await page.locator('#b-hello').getAttribute('class')).includes('hidden'), 'greeting without downloads');

    // The hub goes away, then the API: the page says it is connecting and keeps polling.
    engine.status.HubConnection = 'disconnected';
    await page.waitForFunction(() => !document.getElementById('statusMessage').classList.contains('hidden'));
    assert.match(await text(page, '#statusMessage'), /^Подключение к файлообменной сети/);
    assert.ok((await page.evaluate(() => window.__stub.icons)).includes('DISCONNECTED'));
    // While the hub stays away the page can be scrolled: it went to the top once, not on every poll.
    await page.evaluate(() => { document.body.style.minHeight = '5000px'; window.scrollTo(0, 700); });
    const polled = engine.calls('/status').length;
    await until('two more status answers', () => engine.calls('/status').length >= polled + 2);
    assert.equal(await page.evaluate(() => window.scrollY), 700);
    engine.on('/status', () => [500, '']);
    await page.waitForFunction(() => document.getElementById('hubMode').textContent === 'неизвестен');
    assert.ok((await page.locator('#openFolder').getAttribute('class')).includes('hidden'));

    // A second page load of the same profile does not send the folder again.
    await page.reload();
    await page.waitForFunction(() => window.__stub && window.__stub.infoCallback);
    await page.evaluate(() => window.__stub.finishStart());
    await until('a status request of the new page', () => engine.calls('/status').length > 3);
    assert.equal(engine.calls('/settings/set').length, 1);
    await page.close2();
}));

test('download list: rows follow the answers, hostile names stay text, notices and taskbar progress', () => withEngine(async (engine) => {
    const hostile = '<img src=x onerror="window.__pwned=1">.avi';
    engine.downloads = [{ tth: Tth('A'), name: 'first.mkv', size: 1000, downloaded: 250, peers: 2, sources: 21, speed: 1500 }];
    const page = await openPage(engine);
    await started(page);
    await page.waitForSelector('#' + Tth('A'));
    const row = '#' + Tth('A');
    assert.equal(await text(page, row + ' .name'), 'first.mkv');
    assert.equal(await text(page, row + ' .state'), 'Загружается с 2 из 21 пользователя, 1.46 КБ/с');
    assert.equal(await text(page, row + ' .progress'), '250 байт из 0.97 КБ (25%) — осталось  меньше минуты');
    assert.ok(await page.locator(row + ' .play').isVisible());
    assert.equal(await text(page, '#downloadsCount'), '1');
    assert.deepEqual((await page.evaluate(() => window.__stub.calls)).filter((c) => c[0] === 'setTaskbarProgress').pop(),
        ['setTaskbarProgress', 25]);

    engine.downloads.push({ tth: Tth('B'), name: hostile, size: 5000, priority: 'pause', error: '<b>disk</b> full' });
    await page.waitForSelector('#' + Tth('B'));
    assert.equal(await text(page, '#' + Tth('B') + ' .name'), hostile);
    assert.equal(await text(page, '#' + Tth('B') + ' .state'), 'Ошибка! <b>disk</b> full');
    assert.equal(await page.locator('#downloads img, #downloads b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await until('the notice', () => page.evaluate(() => window.__stub.notices.length));
    assert.deepEqual(await page.evaluate(() => window.__stub.notices), ['В список загрузок добавлены файлы: ' + hostile]);
    assert.ok(await page.locator('#resumeAll').isVisible());

    // Pause and delete go to the engine with the row's urn.
    await page.click(row + ' .pause');
    await until('pause', () => engine.calls('/downloads/pause').length);
    assert.equal(engine.calls('/downloads/pause')[0].query.xt, 'urn:tree:tiger:' + Tth('A'));
    await page.click('#' + Tth('B') + ' .delete');
    await until('delete', () => engine.calls('/downloads/del').length);
    assert.equal(engine.calls('/downloads/del')[0].query.xt, 'urn:tree:tiger:' + Tth('B'));

    // A finished download leaves the queue and shows in the completed list.
    engine.downloads = [];
    engine.completed = [{ tth: Tth('A'), name: 'first.mkv', size: 1000 }];
    await page.waitForSelector('#c' + Tth('A'));
    await page.waitForFunction((id) => !document.getElementById(id), Tth('A'));
    assert.ok(await page.locator('#completedHeading').isVisible());
    await until('the completed notice', () => page.evaluate(() => window.__stub.notices.length === 2));
    assert.equal((await page.evaluate(() => window.__stub.notices))[1], 'Загрузка завершена: first.mkv');

    fs.mkdirSync(ShotDir, { recursive: true });
    engine.downloads = [{ tth: Tth('C'), name: 'Фильм (2010).mkv', size: 734003200, downloaded: 314572800, peers: 3, sources: 5, speed: 524288 },
        { tth: Tth('D'), name: 'album.mp3', size: 9000000, downloaded: 0, wait: 12 }];
    await page.waitForSelector('#' + Tth('D'));
    await page.screenshot({ path: path.join(ShotDir, 'webui-main.png') });
    await page.close2();
}));

test('magnet links from the window become download requests after the first status, the later first', () => withEngine(async (engine) => {
    const page = await openPage(engine);
    engine.on('/downloads/add', (q) => (q.dn === 'b & c.avi' ? [409, ''] : undefined));
    const links = [
        `magnet:?xt=urn:tree:tiger:${Tth('A')}&dn=a.avi&xl=10`,
        `magnet:?xt=urn:tree:tiger:${Tth('C')}&dn=no-size.avi`,
        `magnet:?xt=urn:tree:tiger:${Tth('B')}&dn=b%20%26%20c.avi&xl=20#frag`,
        'http://example.invalid/?xt=x&dn=y&xl=1',
    ];
    await page.evaluate((list) => window.QuarnBrowser.onMagnetListReceived.emit(list), links);
    await started(page);
    await until('two adds', () => engine.calls('/downloads/add').length === 2);
    const adds = page.sent.filter((u) => u.pathname === '/api/downloads/add').map((u) => u.searchParams);
    assert.deepEqual(adds.map((q) => [q.get('xt'), q.get('dn'), q.get('xl')]), [
        ['urn:tree:tiger:' + Tth('B'), 'b & c.avi', '20'],
        ['urn:tree:tiger:' + Tth('A'), 'a.avi', '10']]);
    await until('the 409 notice', () => page.evaluate(() => window.__stub.notices.length));
    assert.deepEqual(await page.evaluate(() => window.__stub.notices), ['Файл b & c.avi уже есть в папке загрузок']);
    const polls = engine.calls('/status').length;
    await until('two more status answers', () => engine.calls('/status').length >= polls + 2);
    assert.equal(engine.calls('/downloads/add').length, 2, 'each magnet is sent once');
    await page.close2();
}));

test('full disk: the queue stays in view with a saved-later message, and an add kept for later says so', () => withEngine(async (engine) => {
    engine.savedLater = true;
    engine.downloads = [{ tth: Tth('A'), name: 'kept.mkv', size: 1000 }];
    engine.on('/downloads/add', () => [202, xml('<Saved>later</Saved>')]);
    const page = await openPage(engine);
    await page.evaluate((list) => window.QuarnBrowser.onMagnetListReceived.emit(list),
        [`magnet:?xt=urn:tree:tiger:${Tth('B')}&dn=b.avi&xl=20`]);
    await started(page);
    await page.waitForSelector('#' + Tth('A'));
    await page.waitForFunction(() => !document.getElementById('saveState').classList.contains('hidden'));
    const later = await page.evaluate(() => SavedLaterText);
    assert.equal(await text(page, '#saveState'), later);
    await until('the add notice', () => page.evaluate(() => window.__stub.notices.length));
    assert.deepEqual(await page.evaluate(() => window.__stub.notices), ['Файл b.avi добавлен. ' + later]);

    // Stored at last: the message goes, the queue stays.
    engine.savedLater = false;
    await page.waitForFunction(() => document.getElementById('saveState').classList.contains('hidden'));
    assert.ok(await page.locator('#' + Tth('A')).isVisible());
    await page.close2();
}));

test('search: size check, the add request, results merged by urn with hostile names as text, download and close', () => withEngine(async (engine) => {
    const hostile = '<script>window.__pwned=1</script><i>x</i>.avi';
    let answers = 0;
    engine.on('/search/get', () => {
        answers += 1;
        const r = (tth, name, nick, type) => '<Result>' + `<TTH>${tth}</TTH><Name>${name}</Name><File>films/${name}</File>` +
            `<Type>${type}</Type><Size>734003200</Size><Nick>${nick}</Nick><Slots>5</Slots><FreeSlots>2</FreeSlots></Result>`;
        const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
        return [200, '<?xml version="1.0" encoding="utf-8"?>\n<SearchResults><WaitTime>0</WaitTime><ExpireTime>30</ExpireTime><Results>' +
            // The engine hands out each result once: later answers carry only new ones.
            (answers === 1 ? r(Tth('A'), esc(hostile), esc('<u>nick</u>'), 'VIDEO') + r(Tth('A'), 'same.avi', 'other', 'VIDEO') +
                r(Tth('A'), 'dir', 'x', 'Folder') : '') + (answers === 2 ? r(Tth('B'), 'b.mkv', 'bob', 'VIDEO') : '') +
            '</Results><BadResults/></SearchResults>'];
    });
    const page = await openPage(engine);
    await started(page);
    await page.click('#tab4');
    await page.fill('#searchQuery', 'matrix');
    await page.fill('#searchSize', '12a');
    await page.click('#searchSubmit');
    assert.ok((await page.getAttribute('#searchSize', 'class')).includes('bad'));
    assert.equal(await page.inputValue('#searchSize'), '');
    assert.equal(engine.calls('/search/add').length, 0);

    await page.selectOption('#searchType', 'VIDEO');
    await page.selectOption('#searchSizeKind', 'BIGGER');
    await page.fill('#searchSize', '700');
    await page.selectOption('#searchSizeUnit', 'mbite');
    await page.click('#searchSubmit');
    await until('the search', () => engine.calls('/search/add').length);
    assert.deepEqual(engine.calls('/search/add')[0].query, { auth_token: Token, q: 'matrix', type: 'VIDEO', rt: 'BIGGER', rs: '734003200' });
    await page.waitForFunction(() => document.querySelectorAll('#searchResults tbody tr').length === 2);
    assert.equal(await text(page, '#searchResults .description'), 'Вы искали «matrix»  с типом «Видео», размером не менее 700 МБ');
    assert.match(await text(page, '#searchResults .wait'), /^Найдено 2 файла\.*$/);
    assert.equal(engine.calls('/search/get')[0].query.count, '250');
    const first = page.locator('#searchResults tbody tr').first();
    assert.equal(await first.locator('.who').evaluate((e) => e.textContent), '2 пользователя');
    assert.equal(await first.locator('a.get').evaluate((e) => e.textContent), hostile);
    assert.equal(await page.locator('#searchResults i, #searchResults u, #searchResults tbody script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await text(page, '#searchResults tbody tr:nth-child(2) .who'), 'bob');
    // Later polls leave the rows in place, so a click that spans a poll still lands.
    await page.evaluate(() => { document.querySelector('#searchResults tbody tr').__kept = true; });
    const asked = engine.calls('/search/get').length;
    await until('two more polls', () => engine.calls('/search/get').length >= asked + 2);
    assert.equal(await page.evaluate(() => document.querySelector('#searchResults tbody tr').__kept), true);

    await page.screenshot({ path: path.join(ShotDir, 'webui-search.png') });
    await first.locator('a.get').click();
    await until('the download', () => engine.calls('/downloads/add').length);
    assert.deepEqual(engine.calls('/downloads/add')[0].query,
        { auth_token: Token, xt: 'urn:tree:tiger:' + Tth('A'), dn: hostile, xl: '734003200' });

    // A size kind without a size is no limit: rt and rs stay out (rt alone would mean "at most 0 bytes").
    await page.fill('#searchQuery', 'любой');
    await page.selectOption('#searchSizeKind', 'LOWER');
    await page.click('#searchSubmit');
    await until('the second search', () => engine.calls('/search/add').length === 2);
    assert.deepEqual(engine.calls('/search/add')[1].query, { auth_token: Token, q: 'любой', type: 'ANY' });
    await page.waitForFunction(() => document.querySelectorAll('#searchTabs li').length === 2);
    assert.equal(await page.locator('#searchResults .description').last().evaluate((e) => e.textContent),
        'Вы искали «любой»  любого типа, любого размера');

    await page.locator('#searchTabs li .close').first().click();
    await until('the delete', () => engine.calls('/search/del').length);
    assert.equal(engine.calls('/search/del')[0].query.id, '7');
    await page.close2();
}));

test('share tree: share links, a taken name gets "~0" appended per refusal, unsharing', () => withEngine(async (engine) => {
    engine.on('/filesystem', (q) => {
        if (q.path === '') return [200, '<?xml version="1.0"?><Location path=""><MountPoint>/</MountPoint></Location>'];
        if (q.path === '/') return [200, '<?xml version="1.0"?><Location path="/"><Dir>films &amp; &lt;b&gt;more&lt;/b&gt;</Dir><Dir>home</Dir><Dir>taken</Dir><File size="3">a.txt</File></Location>'];
        return [404, ''];
    });
    let refusals = 0;
    engine.on('/share/add', (q) => {
        if (q.path === '/taken') return [409, ''];
        if (refusals < 2) { refusals += 1; return [409, '']; }
        engine.shares.push({ name: q.name, path: q.path, size: 10 });
        return undefined;
    });
    engine.on('/share/del', (q) => {
        engine.shares = engine.shares.filter((s) => s.name !== q.name);
        return undefined;
    });
    engine.shares = [{ name: 'home', path: '/home/', size: 2048 }];
    const page = await openPage(engine);
    await started(page);
    await page.click('#tab3');
    await page.waitForSelector('#shareTree li.mountpoint');
    assert.equal(engine.calls('/filesystem')[0].query.path, '');
    await page.click('#shareTree li.mountpoint > .label');
    await page.waitForSelector('#shareTree li.dir');
    const films = page.locator('#shareTree li.dir').first();
    assert.equal(await films.locator('.label').evaluate((e) => e.textContent), 'films & <b>more</b>');
    assert.equal(await page.locator('#shareTree b').count(), 0);
    const home = page.locator('#shareTree li.dir').nth(1);
    await page.waitForFunction(() => /в общем доступе/.test(document.querySelectorAll('#shareTree li.dir')[1].textContent));
    assert.ok((await page.locator('#shareTree li.mountpoint').getAttribute('class')).includes('contains'));

    // The share links stay the same elements over status polls, so clicks on them land.
    await films.locator('a.share').evaluate((a) => { a.__kept = true; });
    const polled = engine.calls('/share/list').length;
    await until('two more share lists', () => engine.calls('/share/list').length >= polled + 2);
    assert.equal(await films.locator('a.share').evaluate((a) => a.__kept), true);

    await films.locator('a.share').click();
    await until('three share requests', () => engine.calls('/share/add').length === 3);
    assert.deepEqual(engine.calls('/share/add').map((c) => [c.query.path, c.query.name]), [
        ['/films & <b>more</b>', 'films & <b>more</b>'], ['/films & <b>more</b>', 'films & <b>more</b>~0'],
        ['/films & <b>more</b>', 'films & <b>more</b>~0~0']]);
    await until('the shared mark', async () => /в общем доступе/.test(await films.evaluate((e) => e.textContent)));

    await home.locator('a.unshare').click();
    await until('the unshare', () => engine.calls('/share/del').length);
    assert.equal(engine.calls('/share/del')[0].query.name, 'home');
    await until('the share link back', async () => (await home.locator('a.share').count()) === 1);

    // A name that stays taken is tried with at most ten "~0" more, then the failure shows.
    await page.locator('#shareTree li.dir').nth(2).locator('a.share').click();
    await page.waitForSelector('#shareTree li.dir .denied');
    const taken = engine.calls('/share/add').filter((c) => c.query.path === '/taken').map((c) => c.query.name);
    assert.deepEqual(taken, Array.from({ length: 11 }, (_, i) => 'taken' + '~0'.repeat(i)));

    await page.click('#shareListView');
    engine.shares = [];
    await page.waitForFunction(() => document.getElementById('shareList').textContent === 'У вас нет расшаренных файлов.');
    await page.close2();
}));

test('full disk: a share made or removed that the engine stores later says so', () => withEngine(async (engine) => {
    engine.on('/filesystem', (q) => {
        if (q.path === '') return [200, '<?xml version="1.0"?><Location path=""><MountPoint>/</MountPoint></Location>'];
        return [200, '<?xml version="1.0"?><Location path="/"><Dir>films</Dir></Location>'];
    });
    const later = [202, xml('<Saved>later</Saved>')];
    engine.on('/share/add', (q) => {
        engine.shares.push({ name: q.name, path: q.path, size: 0 });
        return later;
    });
    engine.on('/share/del', (q) => {
        engine.shares = engine.shares.filter((s) => s.name !== q.name);
        return later;
    });
    const page = await openPage(engine);
    await started(page);
    await page.click('#tab3');
    await page.click('#shareTree li.mountpoint > .label');
    const films = page.locator('#shareTree li.dir').first();
    await films.locator('a.share').click();
    await until('the shared mark', async () => /в общем доступе/.test(await films.evaluate((e) => e.textContent)));
    const text = await page.evaluate(() => ShareSavedLaterText);
    await until('the add notice', () => page.evaluate(() => window.__stub.notices.length === 1));
    await films.locator('a.unshare').click();
    await until('the share link back', async () => (await films.locator('a.share').count()) === 1);
    await until('the removal notice', () => page.evaluate(() => window.__stub.notices.length === 2));
    assert.deepEqual(await page.evaluate(() => window.__stub.notices), [text, text]);
    assert.equal(await page.locator('#shareTree .denied').count(), 0);
    await page.close2();
}));

test('settings: values shown scaled, a bad port keeps the dialog open, changed values are sent', () => withEngine(async (engine) => {
    const page = await openPage(engine);
    await started(page);
    await page.click('#tuneLink');
    await page.waitForFunction(() => document.getElementById('tuneTCPPort').value === '4111');
    assert.equal(await page.inputValue('#tuneUploadSpeedLimit'), '1.00');
    assert.equal(await page.inputValue('#tuneUploadSpeedUnit'), 'mb');
    assert.equal(await page.inputValue('#tuneDownloadSpeedLimit'), '0');
    assert.ok(await page.isChecked('#tuneRunOnStartup'));
    await page.screenshot({ path: path.join(ShotDir, 'webui-settings.png') });

    await page.fill('#tuneTCPPort', '70000');
    await page.click('#tuneSave');
    assert.equal(await text(page, '#tuneErrors'),
        'Значение порта для скачивания (TCP) должно быть целым положительным числом в диапазоне от 0 до 65535');
    assert.ok((await page.getAttribute('#tuneTCPPort', 'class')).includes('bad'));
    assert.ok(await page.locator('#common_tune').isVisible());
    assert.equal(engine.calls('/settings/set').filter((c) => c.query.name === 'TCPPort').length, 0);

    const before = engine.calls('/settings/set').length;
    await page.fill('#tuneTCPPort', '4120');
    await page.fill('#tuneUploadSpeedLimit', '2');
    await page.check('#tuneDoNotShareDownloaded');
    await page.check('#tuneUploadsOff');
    await page.check('#tuneDeinterlace');
    await page.click('#tuneSave');
    await page.waitForFunction(() => document.getElementById('common_tune').classList.contains('hidden'));
    assert.deepEqual(engine.calls('/settings/set').slice(before).map((c) => [c.query.name, c.query.value]), [
        ['DoNotShareDownloaded', 'true'], ['TCPPort', '4120'], ['UploadSpeedLimit', '2097152']]);
    assert.equal(engine.calls('/uploads/disable').length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('vlcDeinterlace')), 'blend');
    assert.deepEqual((await page.evaluate(() => window.__stub.calls)).filter((c) => c[0] === 'setRunOnStartup').pop(), ['setRunOnStartup', true]);

    // A refused setting keeps the dialog open with the failure message.
    engine.on('/settings/set', () => [500, '']);
    await page.click('#tuneLink');
    await page.waitForFunction(() => document.getElementById('tuneUDPPort').value === '4112');
    await page.fill('#tuneUDPPort', '5000');
    await page.click('#tuneSave');
    assert.equal(await text(page, '#tuneErrors'), 'Не удалось применить настройки');
    assert.ok(await page.locator('#common_tune').isVisible());
    await page.close2();
}));

test('helpers, update notice, and outside services left empty', () => withEngine(async (engine) => {
    const page = await openPage(engine);
    const cases = await page.evaluate(() => [
        Helpers.formatSize(999), Helpers.formatSize(1000), Helpers.formatSize(1500000), Helpers.formatSize(5 * 1024 * 1024 * 1024),
        Helpers.formatSpeed(2e9), Helpers.plural(1, ['a', 'b', 'c']), Helpers.plural(11, ['a', 'b', 'c']),
        Helpers.plural(22, ['a', 'b', 'c']), Helpers.plural(12, ['a', 'b', 'c']), Helpers.plural(105, ['a', 'b', 'c']),
        Helpers.remainingTime(100, 0, 0), Helpers.remainingTime(7300, 0, 1), Helpers.remainingTime(200000, 0, 1),
        Helpers.remainingTime(120, 0, 1), Helpers.folderUrl('C:\\Мои файлы\\a b'), Helpers.clock(3723000),
        Helpers.parseMagnet('magnet:?xt=1&dn=a&dn=b&xl=3'), Helpers.parseMagnet('magnet:?xt=1&dn=a'),
        Stat.query({ fields: [['_src', 'http://h/play?xt=1'], ['_reason', 0], ['t', 'player/stop'], ['qt', 0], ['vext', 2]], made: 1000 }, 5000),
        Stat.publicSrc('http://h/api/play?auth_token=123&xt=u&dn=n'), Stat.userAgent('Mozilla/5.0 (X11; Linux x86_64)'),
        Stat.userAgent('Mozilla/5.0 (Windows NT 6.1)'), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(Stat.sid()),
        Pinger.findPinger('{"services":[{"type":"other","apiVersions":[{"location":"http://x"}]}]}'),
        Pinger.findPinger('{"services":[{"type":"pinger","pingInterval":"60","apiVersions":[{"location":" http://p/ping "}]}]}'),
        Pinger.findPinger('alert(1)'), VlcPlayer.titleOf('http://h/play?xt=u&dn=%D0%A4%20%26.avi&xl=1', 'm'),
        VlcPlayer.isOn(), typeof QuarnPlayer.play,
    ]);
    assert.deepEqual(cases, [
        '999 байт', '0.97 КБ', '1.43 МБ', '5 ГБ', '1.86 ГБ/с o_O', 'a', 'c', 'b', 'c', 'c',
        'оставшееся время неизвестно', 'осталось 2 часа 1 минута', 'осталось 2 дня 7 часов ', 'осталось 2 минуты ',
        'file:///C:/' + encodeURIComponent('Мои файлы') + '/a%20b', '01:02:03',
        { xt: '1', dn: ['a', 'b'], xl: '3' }, null,
        '_src=' + encodeURIComponent('http://h/play?xt=1') + '&_reason=&t=player%2Fstop&vext=2&qt=4',
        'http://h/api/play?xt=u&dn=n', 'Quarn/3.2 Unknown/0.0 desktop', 'Quarn/3.2 WindowsNT/6.1 desktop', true,
        null, { interval: 60, location: 'http://p/ping' }, null, 'Ф &.avi', false, 'undefined']);

    // Update notice: shown with the version; with the window hidden the install waits, and
    // showing the window again cancels it.
    await page.clock.install();
    await page.evaluate(() => { window.QuarnBrowser.visible = false; window.QuarnBrowser.onUpdateAvaliable.emit('3.3'); });
    assert.equal(await text(page, '#updText'), 'Доступна новая версия Quarn 3.3');
    // The notice covers none of the header's texts, also in the narrowest window.
    await page.setViewportSize({ width: 780, height: 520 });
    assert.deepEqual(await page.evaluate(coveredByNotice), []);
    await page.evaluate(() => window.QuarnBrowser.onUpdateFailed.emit('signature'));
    assert.match(await text(page, '#updText'), /^Не удалось обновить Quarn: обновление не подписано/);
    assert.deepEqual(await page.evaluate(coveredByNotice), [], 'the longest text');
    await page.evaluate(() => window.QuarnBrowser.onUpdateAvaliable.emit('3.3'));
    await page.evaluate(() => window.QuarnBrowser.onWindowVisible.emit(true));
    await page.clock.runFor(6 * 60 * 1000);
    assert.equal((await page.evaluate(() => window.__stub.calls)).filter((c) => c[0] === 'update').length, 0);
    await page.evaluate(() => window.QuarnBrowser.onWindowVisible.emit(false));
    await page.clock.runFor(5 * 60 * 1000 + 10);
    assert.equal((await page.evaluate(() => window.__stub.calls)).filter((c) => c[0] === 'update').length, 1);

    // A failed update says so, and why: a refused one at once, a check that could not reach
    // the server only to a user who asked for it; nothing is left to install.
    const failed = (reason) => page.evaluate((r) => window.QuarnBrowser.onUpdateFailed.emit(r), reason);
    await page.click('#updClose');
    await failed('check');
    assert.ok(await page.locator('#updNotice').isHidden());
    assert.equal(await text(page, '#updText'), 'Не удалось обновить Quarn: сервер обновлений не ответил');
    await failed('signature');
    assert.ok(await page.locator('#updNotice').isVisible());
    assert.ok(await page.locator('#updRestart').isHidden());
    assert.equal(await text(page, '#updText'), 'Не удалось обновить Quarn: обновление не подписано или его подпись не прошла проверку');
    await page.click('#updClose');
    await page.click('#checkUpdate');
    assert.ok(await page.locator('#checkUpdate').isDisabled());
    await failed('<b>toString</b>');
    assert.ok(await page.locator('#updNotice').isVisible());
    assert.ok(await page.locator('#checkUpdate').isEnabled());
    assert.equal(await text(page, '#updText'), 'Не удалось обновить Quarn');

    // Nothing but the engine was asked for anything: the service addresses are empty.
    assert.deepEqual(engine.stray, []);
    assert.ok(page.console.some((l) => l === 'VLC plugin not found: the player is off'));
    await page.close2();
}));

// The player's control bar in the smallest window, as the program's window allows it.
function panelInWindow() {
    const r = document.getElementById('vlcPanel').getBoundingClientRect();
    return [r.top >= 0, r.bottom <= window.innerHeight, r.height > 0].join();
}

// Complete downloads enough that the page scrolls in the smallest window.
function films(count) {
    const base32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    return Array.from({ length: count }, (_, i) => ({ tth: 'F'.repeat(37) + base32[i >> 5] + base32[i & 31],
        name: 'film ' + i + '.avi', size: 7000, downloaded: 7000 }));
}

test('player: in the smallest window its control bar stays inside the window, also for a row far down', () => withEngine(async (engine) => {
    engine.downloads = films(20);
    const page = await openPage(engine, { vlc: true, viewport: { width: 780, height: 520 } });
    await started(page);
    const last = '#' + engine.downloads[19].tth;
    await page.waitForSelector(last + ' .play');
    const cases = [['first row', '#' + engine.downloads[0].tth], ['last row, the page scrolled down to it', last]];
    for (const [name, row] of cases) {
        await page.locator(row + ' .play').scrollIntoViewIfNeeded();
        await page.click(row + ' .play');
        await until('the stream', () => page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length));
        await page.evaluate(() => { const v = document.getElementById('fbvlc'); v.fire('MediaPlayerOpening'); v.fire('MediaPlayerPlaying'); });
        assert.equal(await page.evaluate(panelInWindow), 'true,true,true', name);
        // What the bar is for, without a scroll.
        await page.click('#vlcPlay');
        assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.toggled), 1, name);
        await page.click('#vlcClose');
        await page.evaluate(() => { document.getElementById('fbvlc').__vlc.played = []; document.getElementById('fbvlc').__vlc.toggled = 0; });
    }
    await page.close2();
}));

// Each control of the player's bar where the mouse reaches it: inside the window and not
// covered, by the rectangle's middle.
function barControls() {
    return Array.from(document.querySelectorAll('#vlcPanel button, #vlcPanel input, #vlcProgress, #vlcPanel select'))
        .filter((e) => e.getClientRects().length > 0).map((e) => {
            const r = e.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
            const inside = r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
            return { id: e.id, x, y, reached: inside && e.contains(document.elementFromPoint(x, y)) };
        });
}

test('player: after full screen every control of its bar is in the smallest window and answers the mouse', () => withEngine(async (engine) => {
    engine.downloads = [{ tth: Tth('E'), name: 'film.avi', size: 7000, downloaded: 7000 }];
    const page = await openPage(engine, { vlc: true, viewport: { width: 780, height: 520 } });
    await started(page);
    await page.waitForSelector('#' + Tth('E') + ' .play');
    const vlc = (f) => page.evaluate(f);
    const key = (code) => page.evaluate((c) => $(document).trigger($.Event('keydown', { keyCode: c, which: c })), code);
    const leave = [
        ['its button', () => page.click('#vlcFullscreen')],
        ['Esc', () => key(27)],
        ['the window, by itself', async () => {
            await vlc(() => { document.getElementById('fbvlc').video.fullscreen = false; });
            await page.mouse.move(5, 5);
        }],
    ];
    for (const [how, leaveFullScreen] of leave) {
        await page.click('#' + Tth('E') + ' .play');
        await until('the stream', () => vlc(() => document.getElementById('fbvlc').__vlc.played.length));
        await vlc(() => { const v = document.getElementById('fbvlc'); v.fire('MediaPlayerOpening'); v.fire('MediaPlayerPlaying'); });
        await page.click('#vlcFullscreen');
        assert.equal(await vlc(() => document.getElementById('fbvlc').video.fullscreen), true, how);
        await leaveFullScreen();
        assert.equal(await vlc(() => document.getElementById('fbvlc').video.fullscreen + ' ' + $('#vlcplayer').attr('class')),
            'false ', how);
        const scrolled = await vlc(() => window.scrollY);
        const controls = await vlc(barControls);
        assert.deepEqual(controls.filter((c) => !c.reached).map((c) => c.id), [], how);
        assert.deepEqual(controls.map((c) => c.id),
            ['vlcProgress', 'vlcClose', 'vlcFullscreen', 'vlcPlay', 'vlcMute', 'vlcVolume', 'vlcAudio'], how);

        // Each one answers a click where it is shown, without a scroll; close goes last.
        const at = Object.fromEntries(controls.map((c) => [c.id, c]));
        const click = (id, dx = 0) => page.mouse.click(at[id].x + dx, at[id].y);
        const state = () => vlc(() => {
            const v = document.getElementById('fbvlc');
            return { position: v.input.position, toggled: v.__vlc.toggled, mute: v.audio.mute, volume: v.__vlc.volume.length,
                stopped: v.__vlc.stopped };
        });
        const before = await state();
        await click('vlcProgress', -at.vlcProgress.x / 2);
        await click('vlcPlay');
        await click('vlcMute');
        await click('vlcMute');
        await click('vlcVolume', 20);
        await vlc(() => $('#vlcAudio').val('1').trigger('change'));
        assert.equal(await vlc(() => document.getElementById('fbvlc').audio.track), 1, how);
        await vlc(() => { document.getElementById('fbvlc').audio.track = 0; });
        const after = await state();
        assert.ok(after.position !== before.position && after.toggled === before.toggled + 1 && !after.mute &&
            after.volume > before.volume, how + ': ' + JSON.stringify([before, after]));
        await click('vlcFullscreen');
        assert.equal(await vlc(() => document.getElementById('fbvlc').video.fullscreen), true, how);
        await key(27);
        await page.mouse.click(at.vlcClose.x, at.vlcClose.y);
        assert.ok(await page.locator('#vlcplayer').isHidden(), how);
        assert.equal((await state()).stopped, before.stopped + 1, how);
        assert.equal(await vlc(() => window.scrollY), scrolled, how);
        await vlc(() => { const v = document.getElementById('fbvlc'); v.__vlc.played = []; v.input.position = 0.5; $('#vlcVolume').val(0.25); });
    }
    await page.close2();
}));

// A click leaves the focus on the control clicked (the volume slider too): the player's keys
// come from there, Space neither scrolls the page nor also presses the focused button. A
// text field of the page keeps its keys.
test('player: Space and Esc work whichever of its controls has the focus, not in a text field of the page', () => withEngine(async (engine) => {
    engine.downloads = films(20);
    const page = await openPage(engine, { vlc: true, viewport: { width: 780, height: 520 } });
    await started(page);
    const row = '#' + engine.downloads[0].tth;
    await page.waitForSelector(row + ' .play');
    // The full-screen bar stays while the test moves to it, however slow the machine.
    await page.clock.install();
    await page.click(row + ' .play');
    await until('the stream', () => page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length));
    await page.evaluate(() => { const v = document.getElementById('fbvlc'); v.fire('MediaPlayerOpening'); v.fire('MediaPlayerPlaying'); });
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight), 'the page scrolls');
    const state = () => page.evaluate(() => {
        const v = document.getElementById('fbvlc');
        return { toggled: v.__vlc.toggled, fullscreen: v.video.fullscreen, mute: v.audio.mute,
            open: !$('#vlcplayer').hasClass('hidden'), scrolled: window.scrollY };
    });
    // How each control gets the focus: a click, but a click on close closes the player and
    // one on the track list opens it; these two get it as by the Tab key.
    const controls = [['vlcProgress', 'click'], ['vlcPlay', 'click'], ['vlcMute', 'click'], ['vlcVolume', 'click'],
        ['vlcFullscreen', 'click'], ['vlcClose', 'focus'], ['vlcAudio', 'focus']];
    for (const [id, how] of controls) {
        // The full-screen button's own click goes to full screen.
        if (id !== 'vlcFullscreen')
            await page.evaluate(() => $('#vlcFullscreen').click());
        await (how === 'click' ? page.click('#' + id) : page.focus('#' + id));
        // The seek bar takes no focus: the page has it.
        assert.equal(await page.evaluate(() => document.activeElement.id), id === 'vlcProgress' ? '' : id);
        const before = await state();
        assert.ok(before.fullscreen && before.open, id);
        // Out of full screen the page could scroll.
        const keys = [['Space', { toggled: before.toggled + 1 }], ['Escape', { toggled: before.toggled + 1, fullscreen: false }],
            ['Space', { toggled: before.toggled + 2, fullscreen: false }]];
        for (const [key, changed] of keys) {
            await page.keyboard.press(key);
            assert.deepEqual(await state(), { ...before, ...changed }, id + ': ' + key);
        }
    }

    await page.click('#tuneLink');
    await page.waitForFunction(() => document.getElementById('tuneTCPPort').value === '4111');
    await page.click('#tuneTCPPort');
    await page.keyboard.press('End');
    const before = await state();
    await page.keyboard.press('Space');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#tuneTCPPort'), '4111 ');
    assert.deepEqual(await state(), before);
    await page.close2();
}));

test('player: a row\'s play button streams through the plug-in, with analytics events and their retry', () => withEngine(async (engine) => {
    const name = 'Фильм & друзья.avi';
    engine.downloads = [{ tth: Tth('E'), name, size: 7000, downloaded: 7000 }];
    let collected = 0;
    engine.on('/collector/2/collect/2', () => (++collected === 2 ? [503, ''] : [200, '']));
    const page = await openPage(engine, { vlc: true, services: { collectorHost: engine.origin + '/collector' } });
    await started(page);
    await page.waitForSelector('#' + Tth('E') + ' .play');
    assert.ok(page.console.includes('VLC plugin 3.0.18-stub'));
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.volume.pop()), 50);

    await page.clock.install();
    await page.click('#' + Tth('E') + ' .play');
    const played = await until('the stream', () => page.evaluate(() => document.getElementById('fbvlc').__vlc.played[0]));
    const url = new URL(played);
    assert.equal(url.origin + url.pathname, engine.address + 'play');
    assert.deepEqual(Object.fromEntries(url.searchParams), { auth_token: Token, xt: 'urn:tree:tiger:' + Tth('E'), dn: name, xl: '7000' });
    assert.equal(await text(page, '#vlcTitle'), 'Loading...');
    await page.evaluate(() => { const v = document.getElementById('fbvlc'); v.fire('MediaPlayerOpening'); v.fire('MediaPlayerPlaying'); });
    assert.equal(await text(page, '#vlcTitle'), name);
    assert.equal(await text(page, '#vlcLength'), '00:02:02');
    assert.ok(await page.locator('#vlcAudioBox').isVisible());
    assert.ok(!(await page.locator('#vlcSubBox').isVisible()));

    await page.evaluate(() => document.getElementById('fbvlc').fire('MediaPlayerStopped'));
    await until('two events', () => engine.external.length === 2);
    // The retry is timed from when the page reads the 503: let it read both answers before
    // the clock moves (under load it read them after the first 29 s had run).
    await until('the answers read', () => page.evaluate(() => $.active === 0));
    const [buffering, stop] = engine.external.map((e) => e.query);
    assert.deepEqual([buffering.t, buffering._stage, buffering._time, buffering.vext, buffering.uid],
        ['player/buffering', '', '', '2', 'uuid-1']);
    assert.equal(buffering._src, engine.address + 'play?xt=urn%3Atree%3Atiger%3A' + Tth('E') + '&dn=' +
        encodeURIComponent(name) + '&xl=7000', 'the token stays out of analytics');
    assert.deepEqual([stop.t, stop._reason, stop._time], ['player/stop', '1', '']);
    assert.match(engine.external[1].raw, /&qt=\d+$/);

    // The collector answered 503: the same event goes again after 30 seconds.
    await page.clock.runFor(29000);
    assert.equal(engine.external.length, 2);
    await page.clock.runFor(1100);
    await until('the retry', () => engine.external.length === 3);
    assert.equal(engine.external[2].query.sid, stop.sid);
    assert.equal(engine.external[2].query.t, 'player/stop');

    // The buttons are drawn marks that tell the state: pause while playing, play otherwise;
    // the sound mark crossed out while muted.
    // (Each button: the drawn width and the marks shown.)
    const marks = () => page.evaluate(() => ['#vlcFullscreen', '#vlcPlay', '#vlcMute'].map((b) =>
        Array.from(document.querySelectorAll(b + ' svg.icon, ' + b + ' [class*="-mark"]'))
            .filter((e) => e.getBoundingClientRect().width > 0)
            .map((e) => (e.nodeName === 'svg' ? Math.round(e.getBoundingClientRect().width) : '') +
                (e.getAttribute('class').match(/\S+-mark/) || [''])[0]).join(' ')));
    assert.deepEqual(await marks(), ['16', '16play-mark', '16 sound-mark'], 'stopped');
    assert.equal(await page.getAttribute('#vlcPlay', 'title'), 'Смотреть');
    await page.evaluate(() => document.getElementById('fbvlc').fire('MediaPlayerPlaying'));
    assert.deepEqual(await marks(), ['16', '16pause-mark', '16 sound-mark']);
    assert.equal(await page.getAttribute('#vlcPlay', 'title'), 'Пауза');
    await page.evaluate(() => document.getElementById('fbvlc').fire('MediaPlayerPaused'));
    assert.equal((await marks())[1], '16play-mark');
    await page.evaluate(() => document.getElementById('fbvlc').fire('MediaPlayerPlaying'));
    await page.click('#vlcMute');
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').audio.mute), true);
    assert.deepEqual(await marks(), ['16', '16pause-mark', '16 mute-mark']);
    await page.click('#vlcMute');
    assert.equal((await marks())[2], '16 sound-mark');

    // Full screen: the control bar shows while the mouse moves, stays while the mouse rests
    // on it, and goes 3 s after the mouse stopped elsewhere.
    await page.click('#vlcFullscreen');
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').video.fullscreen), true);
    const bar = page.locator('#vlcPanel');
    assert.ok(await bar.isVisible());
    await page.clock.runFor(3100);
    assert.ok(!(await bar.isVisible()));
    await page.mouse.move(300, 100);
    assert.ok(await bar.isVisible());
    await page.clock.runFor(3100);
    assert.ok(!(await bar.isVisible()));
    await page.mouse.move(310, 110);
    const onBar = await page.locator('#vlcVolume').boundingBox();
    await page.mouse.move(onBar.x + 2, onBar.y + 2);
    await page.clock.runFor(10000);
    assert.ok(await bar.isVisible());
    await page.mouse.move(300, 100);
    await page.clock.runFor(3100);
    assert.ok(!(await bar.isVisible()));

    // Space and Esc as the program's web engine gives them: keyCode only, no KeyboardEvent.key.
    const key = (code) => page.evaluate((c) => $(document).trigger($.Event('keydown', { keyCode: c, which: c })), code);
    await key(32);
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.toggled), 1);
    await key(27);
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').video.fullscreen), false);
    assert.ok(await bar.isVisible(), 'out of full screen the bar is part of the player');
    await page.clock.runFor(3100);
    assert.ok(await bar.isVisible());
    await key(27);
    assert.ok(!(await page.locator('#vlcplayer').isVisible()));
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.stopped), 1);
    await page.close2();
}));

test('outside services: an advertisement that does not answer in 5 s lets the stream start; the pinger', () => withEngine(async (engine) => {
    engine.on('/ads/request', () => null);
    engine.on('/portal/registry/2/whereami.json', () => [200, JSON.stringify({ services: [
        { type: 'player', apiVersions: [{ location: engine.origin + '/ping/no' }] },
        { type: 'pinger', pingInterval: 60, apiVersions: [{ location: ` ${engine.origin}/ping/yes?a=1 ` }] }] }), 'application/json']);
    const page = await openPage(engine, { vlc: true,
        services: { advRequestUrl: engine.origin + '/ads/request', portalApiHost: engine.origin + '/portal', advSite: 's1' } });
    await until('a ping', () => engine.external.find((e) => e.path === '/ping/yes'));
    const ping = engine.external.find((e) => e.path === '/ping/yes');
    assert.equal(ping.query.a, '1');
    assert.match(ping.query.tm, /^\d{13}$/);
    const banner = engine.external.find((e) => e.path === '/ads/request' && e.query.bn === '16');
    assert.ok(banner, 'the banner is asked for at load');

    await page.clock.install();
    await page.evaluate(() => QuarnPlayer.play('http://127.0.0.1:1/api/play?auth_token=1&xt=x&dn=a&xl=1'));
    await until('the pre-roll request', () => engine.external.find((e) => e.path === '/ads/request' && e.query.sz === 'video'));
    const preroll = engine.external.find((e) => e.query.sz === 'video').query;
    assert.deepEqual([preroll.sid, preroll.bn], ['s1', '300']);
    assert.ok(await page.locator('#vlcAdv').isVisible());
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length), 0);
    await page.clock.runFor(5100);
    await until('the stream', () => page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length === 1));
    assert.ok(!(await page.locator('#vlcAdv').isVisible()));
    assert.equal(engine.external.filter((e) => e.path === '/ping/no').length, 0);
    await page.close2();
}));

test('bounded repeats: analytics resends to a failing collector, the ping interval', () => withEngine(async (engine) => {
    engine.on('/collector/2/collect/2', () => [503, '']);
    engine.on('/portal/registry/2/whereami.json', () => [200, JSON.stringify({ services: [
        { type: 'pinger', pingInterval: 1, apiVersions: [{ location: engine.origin + '/ping/yes' }] }] })]);
    const page = await openPage(engine, { clock: true,
        services: { collectorHost: engine.origin + '/collector', portalApiHost: engine.origin + '/portal' } });
    const count = (p) => engine.external.filter((e) => e.path === p).length;
    await until('the first ping', () => count('/ping/yes') === 1);
    // An interval of one second is raised to a minute.
    await page.clock.runFor(59000);
    assert.equal(count('/ping/yes'), 1);
    await page.clock.runFor(1100);
    await until('the second ping', () => count('/ping/yes') === 2);

    await page.evaluate(() => Stat.sendEvent('player/stop', { _reason: 1 }));
    for (let sent = 1; sent <= 6; ++sent) {
        await until('send ' + sent, () => count('/collector/2/collect/2') === sent);
        await page.clock.runFor(30100);
    }
    await page.clock.runFor(120000);
    assert.equal(count('/collector/2/collect/2'), 6, 'the event and five resends, then it is dropped');
    await page.close2();
}));

test('pinger: a registry without a pinger service sends no ping', () => withEngine(async (engine) => {
    let asked = false;
    engine.on('/portal/registry/2/whereami.json', () => { asked = true; return [200, '{"services":[{"type":"other"}]}']; });
    const page = await openPage(engine, { services: { portalApiHost: engine.origin + '/portal' } });
    await until('the registry', () => asked);
    await started(page);
    await until('a status', () => engine.calls('/status').length >= 2);
    assert.deepEqual(engine.external.map((e) => e.path), ['/portal/registry/2/whereami.json']);
    await page.close2();
}));

test('pre-roll: the network\'s video plays first, the skip button unlocks after 10 s, then the stream', () => withEngine(async (engine) => {
    const ad = `<?xml version="1.0"?><root><ar_cgihref>javascript:alert(1)</ar_cgihref><ar_alt>&lt;b&gt;Реклама&lt;/b&gt;</ar_alt>` +
        `<content_flv><locationUrl>${engine.origin}/ads/video.flv</locationUrl></content_flv>` +
        `<pixelCounter1>${engine.origin}/ads/pixel</pixelCounter1></root>`;
    engine.on('/ads/request', (q) => (q.sz === 'video' ? [200, ad, 'text/xml'] : [404, '']));
    const page = await openPage(engine, { vlc: true, services: { advRequestUrl: engine.origin + '/ads/request' } });
    await page.clock.install();
    await page.evaluate(() => QuarnPlayer.play('http://127.0.0.1:1/api/play?auth_token=1&xt=x&dn=a&xl=1'));
    await page.waitForSelector('#vlcAdvScreen object', { state: 'attached', timeout: Deadline }).catch((e) => { console.log(page.console, page.errors, engine.external); throw e; });
    const adPlayed = await until('the advertisement', () =>
        page.evaluate(() => document.querySelector('#vlcAdvScreen object').__vlc.played[0]));
    assert.equal(adPlayed, engine.origin + '/ads/video.flv');
    assert.equal(await page.evaluate(() => document.querySelector('#vlcAdvScreen object').__vlc.volume.pop()), 33);
    assert.equal(await text(page, '#vlcAdvTitle'), '<b>Реклама</b>');
    assert.equal(await page.getAttribute('#vlcAdvLink', 'href'), '#', 'only web addresses become links');
    await until('the counter', () => engine.external.find((e) => e.path === '/ads/pixel'));
    assert.ok(await page.locator('#vlcAdvSkip').isDisabled());
    await page.clock.runFor(10100);
    assert.equal(await text(page, '#vlcAdvSkip'), 'Пропустить рекламу');
    assert.equal(await page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length), 0);
    await page.click('#vlcAdvSkip');
    await until('the stream', () => page.evaluate(() => document.getElementById('fbvlc').__vlc.played.length === 1));
    assert.ok(!(await page.locator('#vlcAdv').isVisible()));
    await page.close2();
}));
