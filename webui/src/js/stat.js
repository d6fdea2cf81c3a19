// Player events for the maker's analytics collector. Nothing is sent while its host is empty.
var Stat = (function () {
    "use strict";
    var RetryMs = 30000;
    // A collector that keeps failing gets the event this many times more, then it is dropped.
    var MaxResends = 5;
    var sid = makeSid();

    function makeSid() {
        return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, function (c) {
            var r = Math.floor(Math.random() * 16);
            return (c === "x" ? r : 8 + (r & 3)).toString(16);
        });
    }

    function userAgent(ua) {
        var m = /Windows NT ([0-9.]+)/.exec(ua || navigator.userAgent);
        return m ? "Quarn/3.2 WindowsNT/" + m[1] + " desktop" : "Quarn/3.2 Unknown/0.0 desktop";
    }

    function uid() {
        var id = callBrowser("getUuid");
        return id === undefined || id === null ? "" : String(id);
    }

    // The event's own fields first, then the template fields it does not set.
    function makeEvent(id, data) {
        var fields = [], seen = {};
        Object.keys(data || {}).forEach(function (k) { fields.push([k, data[k]]); seen[k] = true; });
        [["t", id], ["ua", userAgent()], ["uid", uid()], ["sid", sid], ["qt", 0], ["vext", 2]].forEach(function (f) {
            if (!seen[f[0]])
                fields.push(f);
        });
        return { fields: fields, made: Date.now() };
    }

    // qt is the event's age when it goes out, so it is written once, last.
    function query(event, now) {
        var parts = event.fields.filter(function (f) { return f[0] !== "qt"; }).map(function (f) {
            var v = f[1];
            return f[0] + "=" + (v === false || v === 0 || v === "" || v === null || v === undefined ? "" : encodeURIComponent(v));
        });
        return parts.join("&") + "&qt=" + Math.floor(((now || Date.now()) - event.made) / 1000);
    }

    function send(event) {
        if (!QuarnServices.collectorHost)
            return;
        // No cache breaker: qt already makes every request differ, and ends the query.
        $.ajax({ url: QuarnServices.collectorHost + "/2/collect/2?" + query(event), type: "GET", dataType: "text", cache: true })
            .done(function () { event.sent = true; })
            .fail(function (xhr) {
                if (xhr.status >= 500 && (event.resends || 0) < MaxResends) {
                    event.resends = (event.resends || 0) + 1;
                    setTimeout(function () { send(event); }, RetryMs);
                } else if (xhr.status >= 500) {
                    console.log("analytics: collector failing, event dropped " + event.fields[0][0]);
                }
                else if (xhr.status >= 400)
                    console.log("analytics: wrong request " + event.fields[0][0]);
            });
    }

    function sendEvent(id, data) {
        var event = makeEvent(id, data);
        send(event);
        return event;
    }

    // A stream address without its auth_token parameter.
    function publicSrc(src) {
        return String(src).replace(/([?&])auth_token=[^&]*&?/, "$1").replace(/[?&]$/, "");
    }

    return { sendEvent: sendEvent, makeEvent: makeEvent, query: query, userAgent: userAgent, publicSrc: publicSrc,
        sid: function () { return sid; } };
})();
