#pragma once

#include <QString>

// The script that gives every <object type="application/x-fb-vlc"> of a page the members
// of that media-player plug-in, played by an HTML5 <video> element. It is evaluated in each
// new script context, before the page's own scripts run.
namespace MediaPlayerLayer {

QString script();

}
