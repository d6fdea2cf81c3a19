// Gives every <object type="application/x-fb-vlc"> of the page the members the pages use of
// that media-player plug-in (version, playlist, input, audio, subtitle, video,
// mediaDescription, play and its "MediaPlayer..." events), played by an HTML5 <video> put
// in the object's place. An object that already answers "version" has a real plug-in and
// is left alone. Events are DOM events on the object, so the pages' addEventListener works.
(function () {
    "use strict";
    if (window.__quarnMediaPlayer)
        return;
    window.__quarnMediaPlayer = true;

    var MimeType = "application/x-fb-vlc";
    var Version = "HTML5 media 1.0";
    // Input states as the plug-in numbers them.
    var Idle = 0, Opening = 1, Buffering = 2, Playing = 3, Paused = 4, Stopped = 5, Ended = 6, Failed = 7;
    var MaxVolume = 200, NormalVolume = 100;

    function clamp(v, low, high) {
        return Math.min(high, Math.max(low, v));
    }

    function cssSize(value) {
        value = String(value || "");
        if (value === "")
            return "100%";
        return /^[0-9]+$/.test(value) ? value + "px" : value;
    }

    // Track lists of the media element, reached by index: audio tracks are enabled one at a
    // time, subtitles are text tracks shown one at a time (-1: none).
    function trackMembers(list, isSelected, select) {
        return {
            get count() {
                var l = list();
                return l ? l.length : 0;
            },
            get track() {
                var l = list();
                for (var i = 0; l && i < l.length; ++i) {
                    if (isSelected(l[i]))
                        return i;
                }
                return -1;
            },
            set track(index) {
                var l = list();
                index = Number(index);
                for (var i = 0; l && i < l.length; ++i)
                    select(l[i], i === index);
            },
            description: function (index) {
                var l = list(), t = l && l[index];
                if (!t)
                    return "";
                return t.label || t.language || "Track " + (Number(index) + 1);
            }
        };
    }

    function attach(object) {
        if (object.__quarnMedia || !object.parentNode)
            return;
        try {
            if (object.version)
                return;
        } catch (e) {
            // an object whose plug-in throws is taken over like one without a plug-in
        }

        var media = null, mediaUsed = false;
        var items = [], current = -1, state = Idle, stopping = false;
        var volume = NormalVolume, fullscreen = false, savedStyle = null;
        // The picture's width and height as the element last told them for this source.
        var shape = null, fitPending = false;

        // A media element keeps the last picture of a video that reached its end and shows
        // it under whatever it plays next, a sound among them: a new source gets a new
        // element once the old one has played. Events of an element that was replaced are
        // dropped.
        function makeMedia(before) {
            var made = document.createElement("video");
            // Not "auto": the web engine's download mode copies the whole stream into a cache
            // file and, for a file still arriving, stalls on ranges that come later than it
            // asked for. Streaming reads /play as it plays, a little ahead (the program bounds
            // what a stream's reply holds), and seeks with new range requests.
            made.setAttribute("preload", "metadata");
            if (before) {
                made.style.cssText = before.style.cssText;
                made.volume = before.volume;
                made.muted = before.muted;
            } else {
                made.style.width = cssSize(object.getAttribute("width"));
                made.style.height = cssSize(object.getAttribute("height"));
                made.style.backgroundColor = "#000";
                made.style.display = "block";
            }
            wire(made);
            return made;
        }

        function freshMedia() {
            if (!mediaUsed) {
                mediaUsed = true;
                return;
            }
            var old = media;
            media = makeMedia(old);
            object.__quarnMedia = media;
            old.parentNode.replaceChild(media, old);
            old.removeAttribute("src");
            old.load();
        }

        function fire(name, detail) {
            var event = document.createEvent("CustomEvent");
            event.initCustomEvent(name, false, false, detail);
            object.dispatchEvent(event);
        }

        function enter(newState, eventName, detail) {
            state = newState;
            fire(eventName, detail);
        }

        function hasSource() {
            return current >= 0 && media.getAttribute("src") !== null;
        }

        function start() {
            var promise = media.play();
            if (promise && typeof promise.catch === "function")
                promise.catch(function () {});
        }

        function playItem(index) {
            if (index < 0 || index >= items.length)
                return false;
            current = index;
            stopping = false;
            freshMedia();
            shape = null;
            fitPicture();
            enter(Opening, "MediaPlayerOpening");
            // The release of a stopped player's memory would hold this one's start up.
            if (window.__mediaMemory)
                window.__mediaMemory.playerOpened();
            media.setAttribute("src", items[index]);
            media.load();
            start();
            return true;
        }

        function stop() {
            if (!hasSource())
                return;
            stopping = true;
            media.pause();
            media.removeAttribute("src");
            media.load();
            enter(Stopped, "MediaPlayerStopped");
            // The program gives back what the stopped player held (its memory stays with
            // the process otherwise); a plain browser has no such object.
            if (window.__mediaMemory)
                window.__mediaMemory.playerStopped();
        }

        function learnShape() {
            if (media.videoWidth > 0 && media.videoHeight > 0)
                shape = { width: media.videoWidth, height: media.videoHeight };
        }

        // The web engine does not keep a picture's shape by itself: at a video's end it forgets
        // the size (videoWidth is 0 again) and draws the last picture into its default 2:1
        // box, and on a busy machine it drew playing pictures stretched over the whole box.
        // The element gets black bars of its own (padding) around a content box of the
        // picture's shape, which the picture fills.
        function fitPicture() {
            fitPending = false;
            var style = media.style;
            style.padding = style.boxSizing = style.objectFit = "";
            learnShape();
            var across = media.offsetWidth, down = media.offsetHeight;
            if (!shape || across <= 0 || down <= 0) {
                window.removeEventListener("resize", onResize, false);
                return;
            }
            var aboveAndBelow = Math.max(0, down - Math.round(across * shape.height / shape.width));
            var atTheSides = Math.max(0, across - Math.round(down * shape.width / shape.height));
            style.boxSizing = "border-box";
            style.objectFit = "fill";
            style.padding = Math.floor(aboveAndBelow / 2) + "px " + Math.floor(atTheSides / 2) + "px";
            // The box follows the window (full screen, the page's own fit).
            window.addEventListener("resize", onResize, false);
        }

        // After the page has laid itself out for the same change.
        function fitPictureSoon() {
            if (!fitPending) {
                fitPending = true;
                setTimeout(fitPicture, 0);
            }
        }

        function onResize() {
            if (document.documentElement.contains(media))
                fitPictureSoon();
            else
                window.removeEventListener("resize", onResize, false);
        }

        function setFullscreen(on) {
            if (on === fullscreen)
                return;
            fullscreen = on;
            var root = document.documentElement;
            if (on) {
                savedStyle = media.getAttribute("style");
                // One below the top, so that a page can lay its controls over the picture.
                media.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;z-index:2147483646;" +
                    "background-color:#000;display:block";
            } else {
                media.setAttribute("style", savedStyle || "");
            }
            fitPictureSoon();
            // The program puts its window in full screen for requestFullScreen; a plain
            // browser has its own calls.
            if (on && typeof root.requestFullScreen === "function")
                root.requestFullScreen();
            else if (!on && typeof root.cancelFullScreen === "function")
                root.cancelFullScreen();
            else if (on && typeof root.webkitRequestFullscreen === "function")
                root.webkitRequestFullscreen();
            else if (!on && typeof document.webkitExitFullscreen === "function")
                document.webkitExitFullscreen();
        }

        function wire(element) {
            function on(name, handler) {
                element.addEventListener(name, function () {
                    if (element === media)
                        handler();
                }, false);
            }
            on("waiting", function () {
                if (!stopping && hasSource())
                    enter(Buffering, "MediaPlayerBuffering", 0);
            });
            on("playing", function () {
                if (!stopping)
                    enter(Playing, "MediaPlayerPlaying");
                fitPictureSoon();
            });
            on("pause", function () {
                if (!stopping && !media.ended && hasSource())
                    enter(Paused, "MediaPlayerPaused");
            });
            on("loadedmetadata", fitPictureSoon);
            on("ended", function () {
                enter(Ended, "MediaPlayerEndReached");
                fitPictureSoon();
            });
            on("error", function () {
                if (!stopping && hasSource())
                    enter(Failed, "MediaPlayerEncounteredError");
            });
            on("timeupdate", function () {
                if (!stopping && hasSource())
                    fire("MediaPlayerTimeChanged", Math.floor(media.currentTime * 1000));
            });
        }

        function duration() {
            var d = media.duration;
            return isFinite(d) && d > 0 ? d : 0;
        }

        media = makeMedia(null);
        object.style.display = "none";
        object.parentNode.insertBefore(media, object.nextSibling);
        object.__quarnMedia = media;
        object.version = Version;
        object.play = function (mrl) {
            items = [String(mrl)];
            return playItem(0);
        };
        object.playlist = {
            add: function (mrl) {
                items.push(String(mrl));
                return items.length - 1;
            },
            play: function () {
                if (hasSource() && state === Paused) {
                    start();
                    return true;
                }
                return playItem(current < 0 ? 0 : current);
            },
            pause: function () {
                if (!media.paused)
                    media.pause();
            },
            togglePause: function () {
                if (!hasSource())
                    return;
                if (media.paused)
                    start();
                else
                    media.pause();
            },
            stop: stop,
            clear: function () {
                items = [];
                current = -1;
            },
            get isPlaying() {
                return hasSource() && !media.paused && !media.ended;
            },
            get itemCount() {
                return items.length;
            }
        };
        object.input = {
            get time() {
                return hasSource() ? Math.floor(media.currentTime * 1000) : 0;
            },
            set time(ms) {
                if (hasSource() && isFinite(Number(ms)))
                    media.currentTime = Math.max(0, Number(ms) / 1000);
            },
            get length() {
                return Math.floor(duration() * 1000);
            },
            get position() {
                var d = duration();
                return d > 0 ? media.currentTime / d : 0;
            },
            set position(p) {
                var d = duration();
                if (d > 0 && isFinite(Number(p)))
                    media.currentTime = clamp(Number(p), 0, 1) * d;
            },
            get state() {
                return state;
            }
        };
        var audio = trackMembers(function () { return media.audioTracks; },
            function (t) { return t.enabled; }, function (t, on) { t.enabled = on; });
        Object.defineProperty(audio, "volume", {
            get: function () { return volume; },
            set: function (v) {
                v = Number(v);
                if (!isFinite(v))
                    return;
                volume = clamp(Math.round(v), 0, MaxVolume);
                // A media element cannot amplify: everything above normal plays at full volume.
                media.volume = Math.min(1, volume / NormalVolume);
            }
        });
        Object.defineProperty(audio, "mute", {
            get: function () { return media.muted; },
            set: function (m) { media.muted = !!m; }
        });
        object.audio = audio;
        object.subtitle = trackMembers(function () {
            var all = media.textTracks, out = [];
            for (var i = 0; all && i < all.length; ++i) {
                if (all[i].kind === "subtitles" || all[i].kind === "captions")
                    out.push(all[i]);
            }
            return out;
        }, function (t) { return t.mode === "showing"; }, function (t, on) { t.mode = on ? "showing" : "disabled"; });
        object.video = {
            get fullscreen() {
                return fullscreen;
            },
            set fullscreen(on) {
                setFullscreen(!!on);
            },
            // The engine's decoder gives progressive pictures to the page; there is nothing
            // to de-interlace here.
            deinterlace: {
                enable: function () {},
                disable: function () {}
            }
        };
        // A media element exposes no tags; the pages fall back to their own title.
        object.mediaDescription = { title: "" };
        object.__quarnDetach = function () {
            stop();
            setFullscreen(false);
            if (media.parentNode)
                media.parentNode.removeChild(media);
        };
    }

    function isPlayerObject(node) {
        return node.nodeType === 1 && node.nodeName === "OBJECT" &&
            String(node.getAttribute("type")).toLowerCase() === MimeType;
    }

    function each(root, fn) {
        if (root.nodeType !== 1)
            return;
        if (isPlayerObject(root))
            fn(root);
        var found = root.getElementsByTagName("object");
        for (var i = 0; i < found.length; ++i) {
            if (isPlayerObject(found[i]))
                fn(found[i]);
        }
    }

    function detach(object) {
        if (object.__quarnDetach && !document.documentElement.contains(object))
            object.__quarnDetach();
    }

    new MutationObserver(function (records) {
        for (var r = 0; r < records.length; ++r) {
            var added = records[r].addedNodes, removed = records[r].removedNodes, i;
            for (i = 0; i < removed.length; ++i)
                each(removed[i], detach);
            for (i = 0; i < added.length; ++i)
                each(added[i], attach);
        }
    }).observe(document, { childList: true, subtree: true });

    document.addEventListener("DOMContentLoaded", function () {
        each(document.documentElement, attach);
    }, false);
})();
