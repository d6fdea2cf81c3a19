// The player block: plays the engine's "play" stream in the media-player plug-in.
// Without the plug-in (it reports no version) the player does nothing.
var QuarnPlayer = {};

var VlcPlayer = (function () {
    "use strict";
    var KeySpace = 32, KeyEscape = 27;
    // How long the control bar stays over the full-screen picture after the mouse stopped.
    var ControlsShownMs = 3000;
    // The picture's height when the window has room for it, and the least it gives up to.
    var ScreenHeight = 360, LeastScreenHeight = 120;
    var vlc = null, movie = null, phase = null, controlsTimer = null;

    function seconds(from) {
        return Math.floor((Date.now() - from) / 1000);
    }

    // The dn value of a play address, else the media's own title.
    function titleOf(src, mediaTitle) {
        var at = String(src).indexOf("&dn=");
        if (at >= 0) {
            var rest = src.substring(at + 4), end = rest.indexOf("&");
            var dn = end < 0 ? rest : rest.substring(0, end);
            try {
                dn = decodeURIComponent(dn.replace(/\+/g, " "));
            } catch (e) {
                // keep the text as it came
            }
            if (dn !== "")
                return dn;
        }
        return mediaTitle || "Untitled";
    }

    function applyDeinterlace() {
        if (vlc)
            vlc.setDeinterlace(window.localStorage.getItem("vlcDeinterlace") !== null);
    }

    function fillTracks(kind, select, box) {
        var names = vlc.tracks(kind);
        select.empty();
        names.forEach(function (n, i) { select.append($("<option>").val(i).text(n)); });
        box.toggleClass("hidden", names.length <= 1);
    }

    // The play button shows what it does next: pause while playing, play otherwise.
    function showPlaying(playing) {
        $("#vlcPlay").toggleClass("playing", playing).attr("title", playing ? "Пауза" : "Смотреть");
    }

    function showMuted() {
        var muted = vlc.isMuted();
        $("#vlcMute").toggleClass("muted", muted).attr("title", muted ? "Включить звук" : "Выключить звук");
    }

    function hideControls() {
        clearTimeout(controlsTimer);
        controlsTimer = null;
        $("#vlcplayer").removeClass("controls");
    }

    // Back in the page, the bar is part of the player again: the window may have changed
    // its size while the bar was out of the page's layout.
    function endFullscreen() {
        hideControls();
        $("#vlcplayer").removeClass("fullscreen");
        fitScreen();
    }

    // The full-screen picture covers the page: a mouse move brings the control bar over it,
    // and it goes again a while after the mouse stopped, unless the mouse rests on it.
    function showControls(onBar) {
        if (!$("#vlcplayer").hasClass("fullscreen"))
            return;
        if (!vlc.isFullscreen()) {
            // the plug-in left full screen by itself
            endFullscreen();
            return;
        }
        hideControls();
        $("#vlcplayer").addClass("controls");
        if (!onBar)
            controlsTimer = setTimeout(hideControls, ControlsShownMs);
    }

    function setFullscreen(on) {
        vlc.setFullscreen(on);
        if (on) {
            $("#vlcplayer").addClass("fullscreen");
            showControls(false);
        } else {
            endFullscreen();
        }
    }

    function endPhase() {
        if (!phase || !movie)
            return;
        Stat.sendEvent("player/buffering", { _src: Stat.publicSrc(movie.src), _time: seconds(phase.start), _stage: phase.stage });
        phase = null;
    }

    function startPhase(stage) {
        if (movie)
            phase = { stage: stage, start: Date.now() };
    }

    function stopEvent(reason) {
        if (!movie)
            return;
        Stat.sendEvent("player/stop", {
            _reason: reason,
            _src: Stat.publicSrc(movie.src),
            _time_elapsed: seconds(movie.requested),
            _time: movie.playing ? seconds(movie.playing) : false
        });
    }

    function startStream() {
        movie.loadStarted = Date.now();
        $("#vlcLoading").removeClass("hidden");
        $("#vlcError").addClass("hidden");
        $("#vlcProgressBar").css("width", "0");
        $("#vlcTime, #vlcLength").text("00:00:00");
        $("#vlcTitle").text("Loading...");
        $("#vlcAudioBox, #vlcSubBox").addClass("hidden");
        showPlaying(false);
        vlc.play(movie.src);
        if (movie.src.indexOf("&video=1") >= 0)
            window.focus();
    }

    // The whole player, its control bar included, fits the window below what the page
    // shows above it (the smallest window is 780 by 520): the picture gives up height.
    // In full screen the bar is out of the page's layout, so the fit waits for its end.
    function fitScreen() {
        var player = $("#vlcplayer"), screen = $("#vlcScreen");
        if (player.hasClass("hidden") || player.hasClass("fullscreen"))
            return;
        screen.css("height", ScreenHeight + "px");
        var bottomMargin = parseInt(player.css("margin-bottom"), 10) || 0;
        var over = player.offset().top + player.outerHeight() + bottomMargin - $(window).height();
        if (over > 0)
            screen.css("height", Math.max(LeastScreenHeight, ScreenHeight - over) + "px");
    }

    // A row's play button may be far down the page: the player opens where it is seen.
    function bringIntoView() {
        var player = $("#vlcplayer"), top = player.offset().top, scrolled = $(window).scrollTop();
        if (top < scrolled || top + player.outerHeight() > scrolled + $(window).height())
            $(window).scrollTop(Math.max(0, top - (parseInt(player.css("margin-top"), 10) || 0)));
    }

    function play(url) {
        if (!vlc)
            return;
        $("#vlcplayer").removeClass("hidden");
        fitScreen();
        bringIntoView();
        movie = { src: url, requested: Date.now(), loadStarted: 0, playing: 0, length: 0, title: "", advDone: false };
        var current = movie;
        VlcAdv.preroll(function () {
            if (movie !== current)
                return;
            current.advDone = true;
            startStream();
        });
    }

    function onPlaying() {
        endPhase();
        showPlaying(true);
        if (!movie || movie.playing)
            return;
        $("#vlcLoading").addClass("hidden");
        movie.playing = Date.now();
        movie.title = titleOf(movie.src, vlc.mediaTitle());
        $("#vlcTitle").text(movie.title);
        fillTracks("audio", $("#vlcAudio"), $("#vlcAudioBox"));
        fillTracks("subtitle", $("#vlcSub"), $("#vlcSubBox"));
        // A long title or the track selectors may take another line.
        fitScreen();
        movie.length = vlc.input().length;
        if (movie.length > 0)
            $("#vlcLength").text(Helpers.clock(movie.length));
    }

    function onTimeChanged() {
        endPhase();
        var input = vlc.input();
        $("#vlcTime").text(Helpers.clock(input.time));
        $("#vlcProgressBar").css("width", Math.round(10000 * input.position) / 100 + "%");
        if (input.length > 0)
            $("#vlcLength").text(Helpers.clock(input.length));
    }

    function close() {
        $("#vlcError").addClass("hidden");
        if (vlc) {
            setFullscreen(false);
            vlc.stop();
        }
        $("#vlcplayer").addClass("hidden");
    }

    function wire() {
        vlc.on("MediaPlayerOpening", function () { startPhase(0); });
        vlc.on("MediaPlayerBuffering", function () { if (!phase) startPhase(1); });
        vlc.on("MediaPlayerPlaying", onPlaying);
        vlc.on("MediaPlayerTimeChanged", onTimeChanged);
        vlc.on("MediaPlayerPaused", function () { showPlaying(false); });
        vlc.on("MediaPlayerEndReached", function () { showPlaying(false); stopEvent(0); });
        vlc.on("MediaPlayerStopped", function () { showPlaying(false); stopEvent(1); });
        vlc.on("MediaPlayerEncounteredError", function () {
            showPlaying(false);
            $("#vlcError").removeClass("hidden");
            $("#vlcLoading").addClass("hidden");
            stopEvent(2);
        });
        $(document).on("onPositionChange", function () { startPhase(2); });

        $("#vlcPlay").on("click", function () { vlc.togglePause(); });
        $("#vlcMute").on("click", function () { vlc.toggleMute(); showMuted(); });
        $("#vlcFullscreen").on("click", function () { setFullscreen(!vlc.isFullscreen()); });
        $(document).on("mousemove", function (e) { showControls($(e.target).closest("#vlcPanel").length > 0); });
        $("#vlcClose").on("click", close);
        $(window).on("resize", fitScreen);
        $("#vlcVolume").on("input change", function () { vlc.setVolume(Math.round(Number(this.value) * 200)); });
        $("#vlcProgress").on("click", function (e) {
            var x = e.pageX - $(this).offset().left;
            var pos = Math.round(10000 * x / $(this).width()) / 10000;
            vlc.input().position = pos;
            $(document).trigger("onPositionChange");
        });
        $("#vlcAudio").on("change", function () { vlc.setTrack("audio", Number(this.value)); });
        $("#vlcSub").on("change", function () { vlc.setTrack("subtitle", Number(this.value)); });
        $(document).on("keydown", function (e) {
            if ($("#vlcplayer").hasClass("hidden"))
                return;
            // A click leaves the focus on the player's control (its volume slider too): the
            // keys are the player's from there. The page's fields keep theirs.
            var target = $(e.target);
            if (target.is("input, select, textarea") && target.closest("#vlcplayer").length === 0)
                return;
            // keyCode: the web engine of the program leaves KeyboardEvent.key undefined.
            var code = e.keyCode || e.which;
            if (code === KeySpace) {
                e.preventDefault();
                vlc.togglePause();
            } else if (code === KeyEscape) {
                if (vlc.isFullscreen())
                    setFullscreen(false);
                else
                    close();
            }
        });
    }

    $(function () {
        var candidate = new VlcObject(document.getElementById("fbvlc"));
        if (!candidate.isUsable()) {
            console.log("VLC plugin not found: the player is off");
            return;
        }
        vlc = candidate;
        wire();
        $("#vlcVolume").val(0.25);
        vlc.setVolume(50);
        showMuted();
        applyDeinterlace();
        QuarnPlayer.play = play;
        connectBrowser("onWindowVisible", function (visible) {
            if (!visible)
                vlc.pause();
        });
        console.log("VLC plugin " + vlc.version());
    });

    return { titleOf: titleOf, applyDeinterlace: applyDeinterlace, isOn: function () { return vlc !== null; } };
})();
