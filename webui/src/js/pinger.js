// Pings the address that the portal registry names. Nothing happens while its host is empty.
var Pinger = (function () {
    "use strict";
    // A registry that names a shorter interval still gets one ping a minute at most.
    var MinIntervalS = 60;

    function ping(address) {
        var img = new Image();
        img.src = address + (address.indexOf("?") >= 0 ? "&" : "?") + "tm=" + Date.now();
    }

    // The registry answer is data: parsed as JSON, never run.
    function findPinger(text) {
        var answer;
        try {
            answer = JSON.parse(text);
        } catch (e) {
            return null;
        }
        var services = answer && Array.isArray(answer.services) ? answer.services : [];
        for (var i = 0; i < services.length; ++i) {
            var s = services[i];
            if (!s || s.type !== "pinger")
                continue;
            var versions = Array.isArray(s.apiVersions) ? s.apiVersions : [];
            var location = versions.length && versions[0] && typeof versions[0].location === "string" ?
                $.trim(versions[0].location) : "";
            if (location === "")
                return null;
            return { interval: parseInt(s.pingInterval, 10), location: location };
        }
        return null;
    }

    function start() {
        if (!QuarnServices.portalApiHost)
            return;
        $.ajax({ url: QuarnServices.portalApiHost + "/registry/2/whereami.json", type: "GET", dataType: "text", cache: false })
            .done(function (text, status, xhr) {
                if (xhr.status !== 200) {
                    console.log("pinger: registry answered " + xhr.status);
                    return;
                }
                var p = findPinger(text);
                if (!p) {
                    console.log("pinger: no pinger service");
                    return;
                }
                ping(p.location);
                if (p.interval > 0)
                    setInterval(function () { ping(p.location); }, Math.max(p.interval, MinIntervalS) * 1000);
            })
            .fail(function (xhr) { console.log("pinger: registry answered " + xhr.status); });
    }

    $(start);
    return { findPinger: findPinger };
})();
