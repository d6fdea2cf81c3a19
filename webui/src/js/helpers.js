// Pure helpers of the page: number and time texts, magnet parsing, safe text.
var Helpers = (function () {
    "use strict";

    // forms: [one, few, many] as in Russian: 1 файл, 2 файла, 5 файлов.
    function plural(n, forms) {
        n = Math.abs(Math.floor(Number(n) || 0));
        var m10 = n % 10, m100 = n % 100;
        if (m10 === 1 && m100 !== 11)
            return forms[0];
        if (m10 >= 2 && m10 <= 4 && (m100 < 10 || m100 >= 20))
            return forms[1];
        return forms[2];
    }

    // The thresholds are powers of 1000, the divisors powers of 1024.
    function scaled(n, units) {
        n = Number(n) || 0;
        if (n >= 1000 * 1000 * 1000)
            return Math.floor(100 * n / Math.pow(1024, 3)) / 100 + units[3];
        if (n >= 1000 * 1000)
            return Math.floor(100 * n / Math.pow(1024, 2)) / 100 + units[2];
        if (n >= 1000)
            return Math.floor(100 * n / 1024) / 100 + units[1];
        return n + units[0];
    }

    function formatSize(n) {
        return scaled(n, [" байт", " КБ", " МБ", " ГБ"]);
    }

    function formatSpeed(n) {
        return scaled(n, [" байт/с", " КБ/с", " МБ/с", " ГБ/с o_O"]);
    }

    var DAYS = [" день", " дня ", " дней "];
    var HOURS = [" час ", " часа ", " часов "];
    var MINUTES = [" минута", " минуты ", " минут "];

    function remainingTime(size, downloaded, speed) {
        if (!(speed > 0))
            return "оставшееся время неизвестно";
        var s = Math.floor((size - downloaded) / speed);
        if (s < 60)
            return "осталось " + " меньше минуты";
        var m = Math.floor(s / 60) % 60, h = Math.floor(s / 3600) % 24, d = Math.floor(s / 86400);
        if (s < 3600)
            return "осталось " + m + plural(m, MINUTES);
        if (s < 86400)
            return "осталось " + h + plural(h, HOURS) + m + plural(m, MINUTES);
        return "осталось " + d + plural(d, DAYS) + h + plural(h, HOURS);
    }

    function pad2(n) {
        return (n < 10 ? "0" : "") + n;
    }

    // hh:mm:ss from milliseconds.
    function clock(ms) {
        var s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
        return pad2(Math.floor(s / 3600)) + ":" + pad2(Math.floor(s / 60) % 60) + ":" + pad2(s % 60);
    }

    // Year-month-day hours:minutes:seconds:milliseconds, no leading zeros.
    function logDate(d) {
        d = d || new Date();
        return d.getFullYear() + "-" + (d.getMonth() + 1) + "-" + d.getDate() + " " + d.getHours() + ":" +
            d.getMinutes() + ":" + d.getSeconds() + ":" + d.getMilliseconds();
    }

    function decode(text) {
        try {
            return decodeURIComponent(String(text).replace(/\+/g, " "));
        } catch (e) {
            return String(text);
        }
    }

    // The query of a link (after the first "?", up to the last "#") as key -> value, or
    // key -> [values] for a key that repeats.
    function parseQuery(link) {
        link = String(link);
        var q = link.indexOf("?");
        if (q < 0)
            return {};
        var rest = link.substring(q + 1);
        var hash = rest.lastIndexOf("#");
        if (hash >= 0)
            rest = rest.substring(0, hash);
        var out = {};
        rest.split("&").forEach(function (pair) {
            if (pair === "")
                return;
            var eq = pair.indexOf("=");
            var key = eq < 0 ? pair : pair.substring(0, eq);
            var value = eq < 0 ? "" : decode(pair.substring(eq + 1));
            if (!Object.prototype.hasOwnProperty.call(out, key))
                out[key] = value;
            else if (Array.isArray(out[key]))
                out[key].push(value);
            else
                out[key] = [out[key], value];
        });
        return out;
    }

    // A magnet link the page can use: it starts with "magnet:" and carries xt, dn and xl.
    function parseMagnet(link) {
        if (String(link).indexOf("magnet:") !== 0)
            return null;
        var m = parseQuery(link);
        if (m.xt === undefined || m.dn === undefined || m.xl === undefined)
            return null;
        return m;
    }

    var ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" };

    function escapeHtml(text) {
        return String(text).replace(/[&<>"']/g, function (c) { return ESCAPES[c]; });
    }

    // A download folder as a file URL: backslashes become "/", every part after the first
    // is URL-encoded; a drive path gets an empty first part ("file:///C:/...").
    function folderUrl(folder) {
        var parts = String(folder).replace(/\\/g, "/").split("/");
        var first = parts.shift();
        var encoded = parts.map(encodeURIComponent);
        if (/^[A-Za-z]:$/.test(first))
            return "file:///" + [first].concat(encoded).join("/");
        return "file://" + [first].concat(encoded).join("/");
    }

    // Both lists are plain [{urn, ...}] arrays; gives the urns only in one of them.
    function diffUrns(previous, current) {
        var before = {}, now = {};
        previous.forEach(function (e) { before[e.urn] = true; });
        current.forEach(function (e) { now[e.urn] = true; });
        return {
            added: current.filter(function (e) { return !before[e.urn]; }),
            removed: previous.filter(function (e) { return !now[e.urn]; })
        };
    }

    var PLAYABLE = /\.(asf|avi|divx|f4v|flv|mkv|mov|mp3|mp4|mpeg|mpg|wav|wma|wmv)$/i;

    function isPlayableName(name) {
        return PLAYABLE.test(String(name));
    }

    function toNumber(text) {
        var n = Number(text);
        return isFinite(n) && String(text).trim() !== "" ? n : 0;
    }

    return {
        plural: plural,
        formatSize: formatSize,
        formatSpeed: formatSpeed,
        remainingTime: remainingTime,
        clock: clock,
        logDate: logDate,
        parseQuery: parseQuery,
        parseMagnet: parseMagnet,
        escapeHtml: escapeHtml,
        folderUrl: folderUrl,
        diffUrns: diffUrns,
        isPlayableName: isPlayableName,
        toNumber: toNumber
    };
})();
