// A thin layer over the media-player plug-in ("application/x-fb-vlc"): every member is
// looked up before use, since the plug-in is an outside component and may be missing.
function VlcObject(element) {
    "use strict";
    this.el = element;
}

VlcObject.prototype.isUsable = function () {
    "use strict";
    try {
        return !!(this.el && this.el.version);
    } catch (e) {
        return false;
    }
};

VlcObject.prototype.version = function () {
    "use strict";
    return this.isUsable() ? String(this.el.version) : "";
};

VlcObject.prototype.on = function (name, handler) {
    "use strict";
    if (this.el && typeof this.el.addEventListener === "function")
        this.el.addEventListener(name, handler, false);
};

VlcObject.prototype.play = function (src) {
    "use strict";
    var el = this.el;
    if (typeof el.play === "function") {
        el.play(src);
        return;
    }
    el.playlist.clear();
    el.playlist.add(src);
    el.playlist.play();
};

VlcObject.prototype.stop = function () {
    "use strict";
    if (this.el.playlist)
        this.el.playlist.stop();
};

VlcObject.prototype.togglePause = function () {
    "use strict";
    if (this.el.playlist)
        this.el.playlist.togglePause();
};

VlcObject.prototype.pause = function () {
    "use strict";
    if (this.el.playlist && this.el.playlist.isPlaying)
        this.el.playlist.pause();
};

VlcObject.prototype.setVolume = function (v) {
    "use strict";
    if (this.el.audio)
        this.el.audio.volume = v;
};

VlcObject.prototype.toggleMute = function () {
    "use strict";
    if (this.el.audio)
        this.el.audio.mute = !this.el.audio.mute;
};

VlcObject.prototype.isMuted = function () {
    "use strict";
    return !!(this.el.audio && this.el.audio.mute);
};

VlcObject.prototype.setFullscreen = function (on) {
    "use strict";
    if (this.el.video)
        this.el.video.fullscreen = on;
};

VlcObject.prototype.isFullscreen = function () {
    "use strict";
    return !!(this.el.video && this.el.video.fullscreen);
};

VlcObject.prototype.setDeinterlace = function (on) {
    "use strict";
    var d = this.el.video && this.el.video.deinterlace;
    if (!d)
        return;
    if (on)
        d.enable("blend");
    else
        d.disable();
};

VlcObject.prototype.input = function () {
    "use strict";
    return this.el.input || { time: 0, position: 0, length: 0, state: 0 };
};

VlcObject.prototype.mediaTitle = function () {
    "use strict";
    return this.el.mediaDescription ? this.el.mediaDescription.title || "" : "";
};

// Track names of "audio" or "subtitle".
VlcObject.prototype.tracks = function (kind) {
    "use strict";
    var t = this.el[kind], out = [];
    if (!t)
        return out;
    for (var i = 0; i < t.count; ++i)
        out.push(typeof t.description === "function" ? t.description(i) : String(i));
    return out;
};

VlcObject.prototype.setTrack = function (kind, i) {
    "use strict";
    if (this.el[kind])
        this.el[kind].track = i;
};
