// The page calls this at start; the player itself lives in vlc.js.
function initPlayer() {
}
