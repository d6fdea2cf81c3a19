// The download and completed lists: rows, progress, greeting block and notices.
var MainData = (function () {
    "use strict";
    var UrnPrefix = "urn:tree:tiger:";
    var downloads = [], completed = [];
    var firstDownloads = true, firstCompleted = true;
    // Per list answer: the engine could not store its lists yet and tries again.
    var savedLater = { downloads: false, completed: false };

    function rowId(urn) {
        return urn.substring(UrnPrefix.length);
    }

    function readDownload(el) {
        var tth = childText(el, "TTH");
        var e = {
            urn: UrnPrefix + tth,
            name: childText(el, "FileName"),
            size: Helpers.toNumber(childText(el, "Size")),
            downloaded: Helpers.toNumber(childText(el, "Downloaded")),
            speed: Helpers.toNumber(childText(el, "Speed")),
            peers: Helpers.toNumber(childText(el, "Peers")),
            waitTime: Helpers.toNumber(childText(el, "WaitTime")),
            priority: childText(el, "Priority"),
            type: childText(el, "Type"),
            sources: childText(el, "Sources"),
            error: childText(el, "Error")
        };
        e.percent = e.size <= 0 ? 0 : Math.floor(100 * e.downloaded / e.size);
        return e;
    }

    function playQuery(e) {
        // The name is encoded so a "&" or "#" in it cannot cut the play address short.
        return Api.param("xt", e.urn) + Api.param("dn", e.name) + "&xl=" + e.size;
    }

    function play(e) {
        if (typeof QuarnPlayer !== "undefined" && QuarnPlayer.play)
            QuarnPlayer.play(Api.url("play", playQuery(e)));
    }

    function button(cls, title) {
        return $("<button>").addClass(cls).attr("title", title);
    }

    function pauseButton(row, paused) {
        row.find(".pause, .resume").remove();
        var b = paused ? button("resume", "Продолжить загрузку") : button("pause", "Приостановить загрузку");
        row.find(".actions").prepend(b);
    }

    function makeRow(e) {
        var row = $("<div>").addClass("download").attr("id", rowId(e.urn)).data("urn", e.urn);
        row.append($("<div>").addClass("actions")
            .append(button("delete", "Удалить из списка загрузок"))
            .append(button("play hidden", "Смотреть сейчас")));
        row.append($("<div>").addClass("name"));
        row.append($("<div>").addClass("state"));
        row.append($("<div>").addClass("bar").append($("<div>").addClass("fill")));
        row.append($("<div>").addClass("progress"));
        pauseButton(row, e.priority === "pause");
        row.find(".play").toggleClass("hidden", !(e.type === "AUDIO" || e.type === "VIDEO"));
        return row;
    }

    function stateText(e) {
        if (e.error)
            return null;
        if (e.priority === "pause")
            return "Приостановлено";
        if (e.peers > 0) {
            var n = Helpers.toNumber(e.sources);
            return "Загружается с " + e.peers + " из " + e.sources +
                Helpers.plural(n, [" пользователя", " пользователей", " пользователей"]) + ", " +
                Helpers.formatSpeed(e.speed);
        }
        if (e.waitTime > 0)
            return "Поиск источников" + " через " + e.waitTime + " сек";
        return "Поиск источников" + StatusMessage.dots();
    }

    function updateRow(e) {
        var row = $("#" + rowId(e.urn));
        if (!row.length)
            return;
        row.data("entry", e);
        var high = e.priority === "high";
        if (row.find(".pause, .resume").hasClass("resume") !== (e.priority === "pause"))
            pauseButton(row, e.priority === "pause");
        row.find(".pause, .resume, .delete").toggleClass("hidden", high);
        if (e.name === "") {
            row.find(".name").text("Поиск источников для " + e.urn.substring(0, 30) + "...");
            row.find(".play").addClass("hidden");
        } else {
            row.find(".name").text(e.name);
            row.find(".play").toggleClass("hidden", !Helpers.isPlayableName(e.name));
        }
        var state = row.find(".state").removeClass("error");
        var text = stateText(e);
        if (text === null)
            state.addClass("error").text("Ошибка! " + e.error);
        else
            state.text(text);
        row.find(".fill").css("width", e.percent + "%");
        var progress = Helpers.formatSize(e.downloaded) + " из " + (e.size === -1 ? " ? " : Helpers.formatSize(e.size)) +
            " (" + e.percent + "%)";
        if (e.priority !== "pause")
            progress += " — " + Helpers.remainingTime(e.size, e.downloaded, e.speed);
        row.find(".progress").text(progress);
    }

    function removeRow(id) {
        $("#" + id).fadeOut(300, function () { $(this).remove(); });
    }

    function addRow(container, row, height, animate) {
        container.append(row);
        if (animate)
            row.css({ height: 0, overflow: "hidden" }).animate({ height: height }, 300, function () {
                row.css({ height: "", overflow: "" });
            });
    }

    function updateHello() {
        var hello = $("#b-hello");
        if (downloads.length || completed.length || activeTab() !== "tab1") {
            hello.addClass("hidden");
            return;
        }
        var hour = new Date().getHours();
        var kind = hour <= 6 ? "night" : hour <= 12 ? "morning" : hour <= 18 ? "day" : "evening";
        var titles = { night: "Спокойной ночи…", morning: "Доброе утро!", day: "Удачного дня!", evening: "Приятного вечера!" };
        hello.removeClass("night morning day evening hidden").addClass(kind);
        hello.find(".b-hello__title").text(titles[kind]);
    }

    // The queue stays in view on a full disk; the message says its changes are not stored.
    function showSaveState(kind, xml) {
        savedLater[kind] = $(xml).find("Downloads").first().attr("Saved") === "later";
        var later = savedLater.downloads || savedLater.completed;
        $("#saveState").text(later ? SavedLaterText : "").toggleClass("hidden", !later);
    }

    function onDownloads(xml) {
        showSaveState("downloads", xml);
        var all = [], sumSize = 0, sumDone = 0;
        $(xml).find("Download").each(function () {
            var e = readDownload(this);
            all.push(e);
            sumSize += e.size;
            sumDone += e.downloaded;
        });
        callBrowser("setTaskbarProgress", sumSize === 0 ? 0 : Math.floor(100 * sumDone / sumSize));

        // Entries without a name or with a negative size are not kept: nothing can be shown for them.
        var kept = all.filter(function (e) { return e.name !== "" && e.size >= 0; });
        var diff = Helpers.diffUrns(downloads, kept);
        var previousFirst = firstDownloads;
        downloads = kept;
        firstDownloads = false;

        diff.removed.forEach(function (e) { removeRow(rowId(e.urn)); });
        diff.added.forEach(function (e) { addRow($("#downloads"), makeRow(e), 96, !previousFirst); });
        kept.forEach(function (e) {
            try {
                updateRow(e);
            } catch (err) {
                console.log("row " + e.urn + ": " + err);
            }
        });
        $("#downloadsCount").text(all.length);

        var allActive = kept.every(function (e) { return e.priority !== "pause"; });
        if (kept.length) {
            $("#pauseAll").removeClass("hidden");
            $("#resumeAll").toggleClass("hidden", allActive);
        } else if (activeTab() === "tab1") {
            $("#pauseAll, #resumeAll").addClass("hidden");
        }
        updateHello();
        if (!previousFirst && diff.added.length)
            notify("В список загрузок добавлены файлы: " + diff.added.map(function (e) { return e.name; }).join(", "));
    }

    function makeCompletedRow(e) {
        var row = $("<div>").addClass("download completed").attr("id", "c" + rowId(e.urn)).data("urn", e.urn);
        row.append($("<div>").addClass("actions")
            .append(button("delete", "Удалить из списка загрузок"))
            .append(button("play", "Смотреть сейчас").toggleClass("hidden", !Helpers.isPlayableName(e.name))));
        row.append($("<div>").addClass("name").text(e.name));
        row.append($("<div>").addClass("progress").text(Helpers.formatSize(e.size)));
        row.data("entry", e);
        return row;
    }

    function onCompleted(xml) {
        showSaveState("completed", xml);
        var list = [];
        $(xml).find("Download").each(function () {
            list.push({
                urn: UrnPrefix + childText(this, "TTH"),
                name: childText(this, "FileName"),
                size: Helpers.toNumber(childText(this, "Size")),
                type: childText(this, "Type")
            });
        });
        var diff = Helpers.diffUrns(completed, list);
        var previousFirst = firstCompleted;
        completed = list;
        firstCompleted = false;
        diff.removed.forEach(function (e) { removeRow("c" + rowId(e.urn)); });
        diff.added.forEach(function (e) { addRow($("#completed"), makeCompletedRow(e), 43, !previousFirst); });
        $("#completedHeading").toggleClass("hidden", list.length === 0);
        updateHello();
        if (!previousFirst && diff.added.length)
            notify("Загрузка завершена: " + diff.added.map(function (e) { return e.name; }).join(", "));
    }

    // One request of a list at a time: a poll is skipped while the last one is in flight.
    function requestList(kind, route, handler) {
        if (Engine.pending[kind])
            return;
        Engine.pending[kind] = true;
        Api.get(route, "", { quiet: true }).done(handler).always(function () { Engine.pending[kind] = false; });
    }

    function requestDownloads() {
        requestList("downloads", "downloads/list", onDownloads);
    }

    function requestCompleted() {
        requestList("completed", "downloads/completed/list", onCompleted);
    }

    // Dots of "Поиск источников" rows move with the status message.
    function tick() {
        downloads.forEach(function (e) {
            if (!e.error && e.priority !== "pause" && !(e.peers > 0) && !(e.waitTime > 0))
                $("#" + rowId(e.urn) + " .state").text(stateText(e));
        });
    }

    function setAllPaused(paused) {
        $("#downloads .download").each(function () {
            var row = $(this), e = row.data("entry");
            if (e && e.priority === "high")
                return;
            pauseButton(row, paused);
        });
    }

    $(function () {
        $("#downloads").on("click", ".pause, .resume", function () {
            var row = $(this).closest(".download"), paused = $(this).hasClass("pause");
            Api.get(paused ? "downloads/pause" : "downloads/continue", Api.param("xt", row.data("urn")))
                .done(function () { pauseButton(row, paused); });
        });
        $("#downloads").on("click", ".delete", function () {
            var row = $(this).closest(".download");
            Api.get("downloads/del", Api.param("xt", row.data("urn"))).done(function () { row.remove(); });
        });
        $("#completed").on("click", ".delete", function () {
            var row = $(this).closest(".download");
            Api.get("downloads/completed/del", Api.param("xt", row.data("urn"))).done(function () { row.remove(); });
        });
        $("#downloads, #completed").on("click", ".play", function () {
            var e = $(this).closest(".download").data("entry");
            if (e)
                play(e);
        });
        $("#pauseAll").on("click", function () {
            Api.get("downloads/pause", "&xt=all").done(function () { setAllPaused(true); });
        });
        $("#resumeAll").on("click", function () {
            Api.get("downloads/continue", "&xt=all").done(function () { setAllPaused(false); });
        });
    });

    return {
        requestDownloads: requestDownloads,
        requestCompleted: requestCompleted,
        updateHello: updateHello,
        tick: tick,
        playQuery: playQuery,
        play: play
    };
})();
