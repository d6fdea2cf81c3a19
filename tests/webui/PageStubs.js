// Runs in the page before its scripts: stands in for the engine plug-in's script object on
// the element "quarn3" and for the program's "QuarnBrowser" and "QuarnClient" objects.
// The start flow waits until the test calls window.__stub.finishStart().
(function (config) {
    'use strict';
    if (window !== window.top)      // frames (the advertising requests) get no stand-ins
        return;
    function signal() {
        var handlers = [];
        return { connect: function (f) { handlers.push(f); },
            emit: function () { var a = arguments; handlers.forEach(function (f) { f.apply(null, a); }); } };
    }
    var stub = window.__stub = { calls: [], notices: [], icons: [], statusListeners: [], infoCallback: null };
    stub.record = function (name, args) { stub.calls.push([name].concat(Array.prototype.slice.call(args))); };
    stub.fireStatus = function (s) { stub.statusListeners.forEach(function (f) { f(s); }); };
    stub.finishStart = function () {
        [7, 8, 9, 1].forEach(stub.fireStatus);
        stub.infoCallback({ address: config.address, auth_token: config.token });
    };

    window.QuarnBrowser = {
        onMagnetListReceived: signal(), onUpdateAvaliable: signal(), onUpdateUnvailable: signal(), onUpdateFailed: signal(),
        onWindowVisible: signal(),
        visible: true,
        getUuid: function () { return 'uuid-1'; },
        setTaskbarProgress: function () { stub.record('setTaskbarProgress', arguments); },
        setRunOnStartup: function () { stub.record('setRunOnStartup', arguments); },
        isRunOnStartupEnabled: function () { return true; },
        checkUpdate: function () { stub.record('checkUpdate', arguments); },
        update: function () { stub.record('update', arguments); },
        showWindow: function () { stub.record('showWindow', arguments); }
    };
    window.QuarnClient = {
        showBalloon: function (kind, title, text) { stub.notices.push(text); },
        changeIcon: function (s) { stub.icons.push(s); }
    };

    // Service addresses for this page: constants.js assigns QuarnServices, and the accessor
    // lays the test's addresses over what it assigns.
    if (config.services) {
        var services;
        Object.defineProperty(window, 'QuarnServices', {
            configurable: true,
            get: function () { return services; },
            set: function (v) { services = Object.assign({}, v, config.services); }
        });
    }

    // A stand-in media-player plug-in on every object of its type, also ones made later.
    function vlcStub(el) {
        if (el.__vlc)
            return;
        var listeners = {};
        el.__vlc = { played: [], stopped: 0, toggled: 0, volume: [] };
        el.version = '3.0.18-stub';
        el.addEventListener = function (name, f) { (listeners[name] = listeners[name] || []).push(f); };
        el.fire = function (name) { (listeners[name] || []).forEach(function (f) { f(); }); };
        el.play = function (src) { el.__vlc.played.push(src); };
        el.playlist = { isPlaying: true, stop: function () { el.__vlc.stopped += 1; }, togglePause: function () { el.__vlc.toggled += 1; },
            pause: function () {}, clear: function () {}, add: function () {}, play: function () {} };
        el.input = { time: 61000, position: 0.5, length: 122000, state: 3 };
        var audio = { mute: false, track: 0, count: 2, description: function (i) { return 'дорожка ' + i; } };
        Object.defineProperty(audio, 'volume', { get: function () { return el.__vlc.volume[el.__vlc.volume.length - 1]; },
            set: function (v) { el.__vlc.volume.push(v); } });
        el.audio = audio;
        el.subtitle = { track: 0, count: 0, description: function () { return ''; } };
        // The program's window goes to and from full screen inside the call: the page gets
        // the window's resize before the call returns.
        var fullscreen = false;
        el.video = { deinterlace: { enable: function (m) { el.__vlc.deinterlace = m; },
            disable: function () { el.__vlc.deinterlace = null; } } };
        Object.defineProperty(el.video, 'fullscreen', { get: function () { return fullscreen; },
            set: function (on) { fullscreen = on; window.dispatchEvent(new Event('resize')); } });
        el.mediaDescription = { title: 'media title' };
    }
    if (config.vlc) {
        new MutationObserver(function (records) {
            records.forEach(function (r) {
                r.addedNodes.forEach(function (n) {
                    if (n.nodeType === 1 && n.matches('object[type="application/x-fb-vlc"]'))
                        vlcStub(n);
                });
            });
        }).observe(document, { childList: true, subtree: true });
    }

    document.addEventListener('DOMContentLoaded', function () {
        var plugin = document.getElementById('quarn3');
        var constants = { ERROR_TAMSKEN_IS_NOT_RUNNING: 1, ERROR_TAMSKEN_INFO_IS_NOT_FOUND: 2,
            TamskenStartStatus_Init_Started: 0, TamskenStartStatus_Init_Finished: 1, TamskenStartStatus_Exit_Started: 2,
            TamskenStartStatus_Exit_Finished: 3, TamskenStartStatus_InitTracking_Started: 4,
            TamskenStartStatus_InitTracking_Finished: 5, TamskenStartStatus_InitDownloadManager_Started: 6,
            TamskenStartStatus_InitDownloadManager_Finished: 7, TamskenStartStatus_InitShareManager_Started: 8,
            TamskenStartStatus_InitShareManager_Finished: 9 };
        Object.keys(constants).forEach(function (k) { plugin[k] = constants[k]; });
        plugin.addEventListener = function (name, f) {
            if (name === 'TamskenStartStatusChanged')
                stub.statusListeners.push(f);
        };
        plugin.version = function () { return '1.1.1'; };
        plugin.getDefaultDownloadDir = function () { return config.defaultDir; };
        plugin.getTamskenInfo = function (cb) {
            stub.infoCallback = cb;
            setTimeout(function () { [0, 4, 5, 6].forEach(stub.fireStatus); }, 0);
        };
    });
})
