// Requests to the advertising network and the display banner. Nothing is requested while
// the network's request address is empty; every failure leaves the page as it was.
var Adv = (function () {
    "use strict";
    var TimeoutMs = 5000;

    function placementUrl(base, params) {
        var p = $.extend({ sid: QuarnServices.advSite, target: QuarnServices.advTarget, bt: QuarnServices.advBt,
            pz: QuarnServices.advPz }, params, { rnd: Date.now() });
        return base + (base.indexOf("?") >= 0 ? "&" : "?") +
            ["sid", "sz", "bn", "target", "bt", "pz", "rnd"].map(function (k) {
                return k + "=" + encodeURIComponent(p[k] === undefined ? "" : p[k]);
            }).join("&");
    }

    // Links and media from the network go into attributes only when they are web addresses.
    function webUrl(u) {
        u = $.trim(String(u || ""));
        return /^https?:\/\//i.test(u) ? u : "";
    }

    // Loads url in a hidden frame and hands its XML, as nested objects, to done; fail after
    // TimeoutMs or when the frame cannot be read.
    function loadFrame(url, done, fail) {
        var finished = false;
        var frame = $("<iframe>").addClass("hidden").attr("aria-hidden", "true");
        function end(ok, data) {
            if (finished)
                return;
            finished = true;
            clearTimeout(timer);
            frame.remove();
            if (ok)
                done(data);
            else
                fail();
        }
        var timer = setTimeout(function () { end(false); }, TimeoutMs);
        frame.on("load", function () {
            var xml = null;
            try {
                var doc = this.contentDocument;
                xml = doc ? new XMLSerializer().serializeToString(doc) : null;
            } catch (e) {
                xml = null;
            }
            if (!xml) {
                end(false);
                return;
            }
            var data = new X2JS().xml2js(xml);
            end(!!data, data);
        });
        frame.attr("src", url);
        $("body").append(frame);
    }

    // An answer is a multibanner (follow its item) or the banner itself ("root").
    function request(params, done, fail) {
        if (!QuarnServices.advRequestUrl) {
            fail();
            return;
        }
        loadFrame(placementUrl(QuarnServices.advRequestUrl, params), function (data) {
            var item = data && data.multibanner && (data.multibanner.item || data.multibanner);
            if (item && item.ar_comppath !== undefined) {
                var next = webUrl(item.ar_comppath + item.ar_name);
                if (!next) {
                    fail();
                    return;
                }
                loadFrame(next, function (d) {
                    if (d && d.root)
                        done(parseBanner(d.root));
                    else
                        fail();
                }, fail);
            } else if (data && data.root) {
                done(parseBanner(data.root));
            } else {
                fail();
            }
        }, fail);
    }

    function parseBanner(root) {
        var banner = { root: root, media: {}, counters: [] };
        Object.keys(root).forEach(function (key) {
            var v = root[key];
            if (key.indexOf("content_") === 0 && v && typeof v === "object")
                banner.media[key.substring(8)] = webUrl(v.locationUrl || (v.ar_zero_comppath || "") + (v.localUrl || ""));
            else if (key.indexOf("pixelCounter") >= 0)
                banner.counters.push(webUrl(typeof v === "object" ? v.__text || v.toString() : v));
        });
        banner.link = webUrl(root.ar_cgihref);
        banner.title = root.ar_alt === undefined ? "" : String(root.ar_alt);
        return banner;
    }

    function countImpressions(banner) {
        banner.counters.forEach(function (u) {
            if (u)
                new Image().src = u;
        });
    }

    function showBanner(banner) {
        var slot = $("#bottom600_90").empty();
        var medium = banner.media.image || banner.media.img || banner.media.swf || banner.media.flash;
        if (!medium)
            return;
        var link = $("<a>").attr({ href: banner.link || "#", target: "_blank", rel: "noopener" });
        if (/\.swf(\?|$)/i.test(medium))
            link.append($("<object>").attr({ type: "application/x-shockwave-flash", data: medium, width: 600, height: 90 }));
        else
            link.append($("<img>").attr({ src: medium, width: 600, height: 90, alt: banner.title }));
        slot.append(link);
        countImpressions(banner);
    }

    function requestBanner() {
        request({ sz: QuarnServices.advBannerPlacement, bn: "16" }, showBanner, function () {
            $("#bottom600_90").empty();
        });
    }

    $(function () {
        requestBanner();
        document.addEventListener("quarn:sectionChange", requestBanner);
    });

    return { request: request, parseBanner: parseBanner, countImpressions: countImpressions, placementUrl: placementUrl };
})();
