// Pre-roll advertisement before each stream, in a second media-player object.
var VlcAdv = (function () {
    "use strict";
    var SkipAfterS = 10;
    var UsableWaitMs = 3000, UsablePollMs = 100;

    function hide() {
        $("#vlcAdv").addClass("hidden");
        $("#vlcAdvScreen").empty();
    }

    // A plug-in object is scriptable only once the browser has loaded the plug-in for it,
    // which happens after the object is laid out.
    function whenUsable(vlc, ready, fail) {
        var waited = 0;
        (function check() {
            if (vlc.isUsable()) {
                ready();
                return;
            }
            waited += UsablePollMs;
            if (waited > UsableWaitMs)
                fail();
            else
                setTimeout(check, UsablePollMs);
        })();
    }

    function makePlayerObject() {
        var obj = $("<object>").attr({ type: "application/x-fb-vlc", width: "100%", height: "100%" });
        [["toolbar", "true"], ["autoplay", "true"], ["windowless", "true"], ["native-scaling", "true"],
            ["bgcolor", "#000000"]].forEach(function (p) {
            obj.append($("<param>").attr({ name: p[0], value: p[1] }));
        });
        return obj;
    }

    // Runs the advertisement, then next() exactly once: when it ends, is skipped or fails.
    function preroll(next) {
        var done = false, countdown = null;

        function finish() {
            if (done)
                return;
            done = true;
            if (countdown)
                clearInterval(countdown);
            hide();
            next();
        }

        function unlockSkip(ad) {
            $("#vlcAdvSkip").prop("disabled", false).text("Пропустить рекламу").one("click", function () {
                ad.stop();
                finish();
            });
        }

        function playAd(ad, src, banner) {
            if (done)
                return;
            ["MediaPlayerStopped", "MediaPlayerEndReached", "MediaPlayerEncounteredError"].forEach(function (ev) {
                ad.on(ev, finish);
            });
            ad.setVolume(33);
            ad.play(src);
            Adv.countImpressions(banner);
            var left = SkipAfterS;
            $("#vlcAdvSkip").text(String(left));
            countdown = setInterval(function () {
                left -= 1;
                if (left > 0) {
                    $("#vlcAdvSkip").text(String(left));
                    return;
                }
                clearInterval(countdown);
                countdown = null;
                unlockSkip(ad);
            }, 1000);
        }

        if (!QuarnServices.advRequestUrl) {
            finish();
            return;
        }
        $("#vlcAdvSkip").prop("disabled", true).text("Loading").off("click");
        $("#vlcAdvTitle").text("");
        $("#vlcAdv").removeClass("hidden");
        Adv.request({ sz: "video", bn: "300" }, function (banner) {
            var src = banner.media.flv || banner.media.video;
            if (!src || done) {
                finish();
                return;
            }
            $("#vlcAdvTitle").text(banner.title);
            $("#vlcAdvLink").attr("href", banner.link || "#");
            var obj = makePlayerObject();
            $("#vlcAdvScreen").empty().append(obj);
            var ad = new VlcObject(obj[0]);
            whenUsable(ad, function () { playAd(ad, src, banner); }, finish);
        }, finish);
    }

    return { preroll: preroll };
})();
