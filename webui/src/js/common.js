// Engine access, the status poll, the download lists and the magnet hand-over.
var Engine = {
    address: undefined,     // API base URL, ends with "/"
    token: undefined,
    lastStatusGood: false,
    status: null,           // fields of the last good status answer
    pending: { status: false, downloads: false, completed: false },
    errorState: "",         // "", "hub" or "api": the error the page shows now
    magnets: []
};

var Api = (function () {
    "use strict";

    // A request text plus its parameters ("&k=v..." already encoded as each caller needs).
    function url(request, query) {
        return Engine.address + request + "?auth_token=" + encodeURIComponent(Engine.token) + (query || "");
    }

    // The logged form leaves the token out: the console ends up in the program's log.
    function logged(request, query) {
        return request + (query ? "?" + query.replace(/^&/, "") : "");
    }

    function logResult(ok, request, query) {
        var date = Helpers.logDate(new Date());
        if (ok)
            console.log("[*SUCCESS*] #" + date + "# JS DONE " + logged(request, query));
        else
            console.log("[**ERROR**] #" + date + "# JS can not done " + logged(request, query));
    }

    // GET on the engine. options: sync (bool), quiet (no console line on success).
    function get(request, query, options) {
        options = options || {};
        if (Engine.address === undefined)
            return $.Deferred().reject({ status: 0 }).promise();
        var xhr = $.ajax({
            url: url(request, query),
            type: "GET",
            dataType: "xml",
            cache: false,
            async: !options.sync,
            timeout: options.timeout || 30000
        });
        xhr.done(function () {
            if (!options.quiet)
                logResult(true, request, query);
        }).fail(function () {
            logResult(false, request, query);
        });
        return xhr;
    }

    function param(name, value) {
        return "&" + name + "=" + encodeURIComponent(value === undefined || value === null ? "" : value);
    }

    return { url: url, get: get, param: param, logResult: logResult };
})();

function childText(el, name) {
    return $(el).children(name).first().text();
}

// A route of the engine failed (500).
var StoreFailedText = "Не удалось сохранить список загрузок: проверьте место на диске";
// The engine made and kept a change of the lists but could not store it yet (a full or
// read-only disk): it answers 202 and marks its lists Saved="later" until a retry stores it.
var SavedLaterText = "Список загрузок будет сохранён позже: на диске нет места или запись запрещена";
// The same for the shared folders: the change is made and stored by a later save.
var ShareSavedLaterText = "Список общих папок будет сохранён позже: на диске нет места или запись запрещена";

// Notices go to the host's balloon when there is one, else to the console.
function notify(text) {
    if (typeof QuarnClient !== "undefined" && QuarnClient && typeof QuarnClient.showBalloon === "function")
        QuarnClient.showBalloon("INFO", "", text);
    else
        console.log(text);
}

function reportHubState(state) {
    if (typeof QuarnClient !== "undefined" && QuarnClient && typeof QuarnClient.changeIcon === "function")
        QuarnClient.changeIcon(state);
}

// QuarnBrowser member, or null when the page runs without the program.
function browserMember(name) {
    if (typeof QuarnBrowser === "undefined" || !QuarnBrowser || QuarnBrowser[name] === undefined)
        return null;
    return QuarnBrowser[name];
}

function callBrowser(name) {
    var member = browserMember(name);
    if (typeof member !== "function")
        return undefined;
    return member.apply(QuarnBrowser, Array.prototype.slice.call(arguments, 1));
}

function connectBrowser(signal, handler) {
    var member = browserMember(signal);
    if (member && typeof member.connect === "function")
        member.connect(handler);
}

var StatusMessage = (function () {
    "use strict";
    var text = "Загрузка данных", dots = 0, shown = true;

    function draw() {
        $("#statusMessage").text(text + new Array(dots + 1).join("."));
    }
    return {
        set: function (t) { text = t; draw(); },
        show: function (t) {
            if (t !== undefined)
                text = t;
            shown = true;
            $("#statusMessage").removeClass("hidden");
            draw();
        },
        hide: function () { shown = false; $("#statusMessage").addClass("hidden"); },
        tick: function () { dots = dots % 3 + 1; if (shown) draw(); },
        dots: function () { return new Array(dots + 1).join("."); }
    };
})();

function activeTab() {
    return $("#tabs .tab.active").attr("id");
}

function switchTab(id) {
    var tab = $("#" + id);
    if (!tab.length)
        return;
    $("#tabs .tab").removeClass("active");
    tab.addClass("active");
    $(".area").addClass("hidden");
    $("#" + tab.data("area")).removeClass("hidden");
    $("#controls .buttons").addClass("hidden");
    $("#controls ." + id).removeClass("hidden");
    window.scrollTo(0, 0);
    document.dispatchEvent(new CustomEvent("quarn:sectionChange", { detail: id }));
    if (id === "tab3" && typeof ShareManager !== "undefined")
        ShareManager.openRoot();
    MainData.updateHello();
}

function showStatusError(hubError) {
    if (hubError) {
        StatusMessage.show("Подключение к файлообменной сети");
        reportHubState("DISCONNECTED");
    }
    // To the top once when the error starts, not on every poll, so the page stays scrollable.
    var state = hubError ? "hub" : "api";
    if (Engine.errorState !== state)
        window.scrollTo(0, 0);
    Engine.errorState = state;
    $("#b-hello").addClass("hidden");
    $("#tuneLink").addClass("disabled");
}

function onStatus(xml) {
    var s = $(xml).find("Status").first();
    var status = {
        hubConnection: childText(s, "HubConnection"),
        uploads: childText(s, "Uploads"),
        downloadDir: childText(s, "DownloadDir"),
        shareSize: Helpers.toNumber(childText(s, "ShareSize")),
        hubMode: childText(s, "HubMode"),
        downloadSpeed: Helpers.toNumber(childText(s, "DownloadSpeed")),
        uploadSpeed: Helpers.toNumber(childText(s, "UploadSpeed"))
    };
    Engine.status = status;
    Engine.lastStatusGood = true;
    StatusMessage.hide();
    $("#tuneLink").removeClass("disabled");
    $("#openFolder").removeClass("hidden").attr("href", Helpers.folderUrl(status.downloadDir));
    $("#hubMode").text(status.hubMode === "active" ? "активный" : "пассивный");
    $("#downloadSpeed").text(Helpers.formatSpeed(status.downloadSpeed));
    $("#uploadSpeed").text(Helpers.formatSpeed(status.uploadSpeed));
    if (status.hubConnection === "disconnected") {
        showStatusError(true);
    } else {
        Engine.errorState = "";
        reportHubState("CONNECTED");
    }
    $("#uploadsResume").toggleClass("hidden", status.uploads === "enabled");
    $("#shareSize").text(Helpers.formatSize(status.shareSize));

    MainData.requestCompleted();
    sendMagnets();
    MainData.requestDownloads();
    if (typeof ShareManager !== "undefined")
        ShareManager.requestList();
}

function pollStatus() {
    StatusMessage.tick();
    MainData.tick();
    if (Engine.address === undefined || Engine.pending.status)
        return;
    Engine.pending.status = true;
    Api.get("status", "", { quiet: true }).done(onStatus).fail(function () {
        $("#hubMode").text("неизвестен");
        if (Engine.lastStatusGood)
            StatusMessage.show("Подключение к файлообменной сети");
        $("#openFolder").addClass("hidden");
        Engine.lastStatusGood = false;
        showStatusError(false);
    }).always(function () {
        Engine.pending.status = false;
    });
}

// Magnet hand-over: links from the window wait here until the API answers.
function receiveMagnets(list) {
    $.each(list || [], function (i, link) {
        var m = Helpers.parseMagnet(link);
        if (m)
            Engine.magnets.push(m);
    });
}

function magnetQuery(m) {
    return Api.param("xt", m.xt) + Api.param("dn", m.dn) + Api.param("xl", m.xl);
}

function sendMagnets() {
    while (Engine.magnets.length) {
        var m = Engine.magnets.pop();
        if (m.video !== undefined) {
            if (typeof QuarnPlayer !== "undefined" && QuarnPlayer.play)
                QuarnPlayer.play(Api.url("play", magnetQuery(m) + Api.param("video", m.video)));
            continue;
        }
        (function (magnet) {
            Api.get("downloads/add", magnetQuery(magnet)).done(function (data, textStatus, xhr) {
                if (xhr.status === 202)
                    notify("Файл " + magnet.dn + " добавлен. " + SavedLaterText);
            }).fail(function (xhr) {
                if (xhr.status === 409)
                    notify("Файл " + magnet.dn + " уже есть в папке загрузок");
                else if (xhr.status === 500)
                    notify(StoreFailedText);
            });
        })(m);
    }
}

$(function () {
    initPlayer();
    connectBrowser("onMagnetListReceived", receiveMagnets);
    $("#tabs .tab").on("click", function () { switchTab(this.id); });
    $("#tuneLink").on("click", function (e) {
        e.preventDefault();
        if (!$(this).hasClass("disabled") && typeof Tune !== "undefined")
            Tune.open();
    });
    // The link itself is followed: the program hands clicked links to the desktop's handler,
    // while a window.open of a file URL goes nowhere.
    $("#openFolder").on("click", function (e) {
        if (!Engine.status)
            e.preventDefault();
        else
            $(this).attr("href", Helpers.folderUrl(Engine.status.downloadDir));
    });
    $("#uploadsResume").on("click", function () {
        Api.get("uploads/enable").done(function () { $("#uploadsResume").addClass("hidden"); });
    });
    setInterval(pollStatus, 751);
});
