// The settings dialog and its folder chooser.
var Tune = (function () {
    "use strict";
    var Kb = 1024, Mb = 1024 * 1024;
    var values = {};            // as last read from the engine
    var uploadsOff = false;     // from the last status answer

    var Checks = {
        TCPPort: { min: 0, max: 65535, text: "Значение порта для скачивания (TCP) должно быть целым положительным числом в диапазоне от 0 до 65535" },
        UDPPort: { min: 0, max: 65535, text: "Значение порта для поиска (UDP) должно быть целым положительным числом в диапазоне от 0 до 65535" },
        DownloadSlots: { min: 0, text: "Количество слотов на скачивание должно быть целым положительным числом" },
        UploadSlots: { min: 0, text: "Количество слотов на раздачу должно быть целым положительным числом" }
    };
    var Speeds = {
        DownloadSpeedLimit: "Максимальная скорость загрузки должна быть целым положительным числом",
        UploadSpeedLimit: "Максимальная скорость раздачи должна быть целым положительным числом"
    };

    function field(name) {
        return $("#tune" + name);
    }

    // A speed as the field shows it: value and unit.
    function speedView(bytes) {
        bytes = Helpers.toNumber(bytes);
        if (bytes >= Mb)
            return { text: (Math.floor(100 * bytes / Mb) / 100).toFixed(2), unit: "mb" };
        if (bytes >= Kb)
            return { text: (Math.floor(100 * bytes / Kb) / 100).toFixed(2), unit: "kb" };
        return { text: String(bytes), unit: "kb" };
    }

    function fill(xml) {
        var s = $(xml).find("Settings").first();
        values = {};
        ["DownloadDirectory", "TCPPort", "UDPPort", "DownloadSlots", "UploadSlots", "DownloadSpeedLimit",
            "UploadSpeedLimit", "DoNotShareDownloaded"].forEach(function (n) { values[n] = childText(s, n); });
        ["DownloadDirectory", "TCPPort", "UDPPort", "DownloadSlots", "UploadSlots"].forEach(function (n) {
            field(n).val(values[n]);
        });
        Object.keys(Speeds).forEach(function (n) {
            var v = speedView(values[n]);
            field(n).val(v.text).data("shown", v.text);
            $("#tune" + n.replace("Limit", "Unit")).val(v.unit).data("shown", v.unit);
        });
        $("#tuneDoNotShareDownloaded").prop("checked", values.DoNotShareDownloaded === "true");
        $("#tuneUploadsOff").prop("checked", uploadsOff);
    }

    function open() {
        if (!Engine.lastStatusGood)
            return;
        uploadsOff = !!(Engine.status && Engine.status.uploads !== "enabled");
        $("#tuneErrors").empty();
        $("#common_tune input").removeClass("bad");
        $("#tuneDeinterlace").prop("checked", window.localStorage.getItem("vlcDeinterlace") !== null);
        $("#tuneRunOnStartup").prop("checked", !!callBrowser("isRunOnStartupEnabled"));
        $("#common_tune input[type=text]").val("");
        $("#common_tune").removeClass("hidden");
        Api.get("settings/list", "", { quiet: true }).done(fill);
    }

    function close() {
        $("#common_tune, #folder_tune").addClass("hidden");
    }

    function bad(name, message) {
        field(name).addClass("bad");
        if (message)
            $("#tuneErrors").append($("<p>").text(message));
    }

    // Sends one setting; false when the engine refused it.
    function send(request, name, value) {
        var ok = false;
        Api.get(request, "&name=" + name + Api.param("value", value), { sync: true })
            .done(function () { ok = true; });
        return ok;
    }

    function save() {
        $("#tuneErrors").empty();
        $("#common_tune input").removeClass("bad");
        if ($("#tuneDeinterlace").prop("checked"))
            window.localStorage.setItem("vlcDeinterlace", "blend");
        else
            window.localStorage.removeItem("vlcDeinterlace");
        if (typeof VlcPlayer !== "undefined")
            VlcPlayer.applyDeinterlace();
        if (Engine.address === undefined)
            return;
        callBrowser("setRunOnStartup", $("#tuneRunOnStartup").prop("checked"));
        var allSaved = true, failed = false;

        function apply(request, name, value) {
            if (!send(request, name, value)) {
                field(name).addClass("bad");
                allSaved = false;
                failed = true;
            }
        }

        var dnsd = $("#tuneDoNotShareDownloaded").prop("checked") ? "true" : "false";
        if (dnsd !== values.DoNotShareDownloaded)
            apply("settings/set", "DoNotShareDownloaded", dnsd);

        Object.keys(Checks).forEach(function (n) {
            var text = $.trim(field(n).val());
            if (text === values[n])
                return;
            var c = Checks[n], v = Number(text);
            if (!/^[0-9]+$/.test(text) || v < c.min || (c.max !== undefined && v > c.max)) {
                bad(n, c.text);
                allSaved = false;
                return;
            }
            apply("/settings/set", n, String(v));
        });

        var folder = field("DownloadDirectory").val();
        if (folder !== values.DownloadDirectory && folder !== "")
            apply("/settings/set", "DownloadDirectory", folder);

        Object.keys(Speeds).forEach(function (n) {
            var unitBox = $("#tune" + n.replace("Limit", "Unit"));
            var text = $.trim(field(n).val());
            if (text === field(n).data("shown") && unitBox.val() === unitBox.data("shown"))
                return;
            var v = Math.floor(Number(text));
            if (text === "" || !isFinite(v) || v < 0) {
                bad(n, Speeds[n]);
                allSaved = false;
                return;
            }
            apply("/settings/set", n, String(v * (unitBox.val() === "mb" ? Mb : Kb)));
        });

        var off = $("#tuneUploadsOff").prop("checked");
        if (off !== uploadsOff) {
            var ok = false;
            Api.get(off ? "uploads/disable" : "uploads/enable", "", { sync: true }).done(function () { ok = true; });
            if (ok)
                uploadsOff = off;
            else {
                allSaved = false;
                failed = true;
            }
        }
        if (failed)
            $("#tuneErrors").append($("<p>").text("Не удалось применить настройки"));
        if (allSaved)
            close();
    }

    // Folder chooser: opens itself along the current folder.
    var folderOptions = { files: false, decorate: function (li) {
        var extra = li.children(".extra").empty();
        extra.append($("<a>").attr("href", "#").addClass("choose").text("выбрать эту папку для загрузок"));
    } };

    function norm(p) {
        return String(p).replace(/[\/\\]+$/, "");
    }

    function openAlong(list, current) {
        var target = norm(current), next = null;
        list.children("li.entry").each(function () {
            var p = norm($(this).data("path"));
            if (p === target) {
                $(this).addClass("current").children(".extra")
                    .prepend($("<span>").addClass("mark").text("текущая выбранная папка"));
                next = null;
                return false;
            }
            var prefix = p === "" ? "/" : p + "/";
            if (target.indexOf(prefix) === 0 && (next === null || norm(next.data("path")).length < p.length))
                next = $(this);
        });
        if (next)
            FsTree.toggle(next, folderOptions).done(function () {
                openAlong(next.children("ul.children"), current);
            });
    }

    function chooseFolder() {
        var root = $("#folderTree").empty().append($("<ul>").addClass("tree")).children("ul");
        $("#folder_tune").removeClass("hidden");
        FsTree.load(root, "", folderOptions).done(function () {
            openAlong(root, field("DownloadDirectory").val());
        });
    }

    $(function () {
        $("#tuneSave").on("click", save);
        $("#tuneCancel").on("click", close);
        $("#tuneChooseFolder").on("click", function (e) { e.preventDefault(); chooseFolder(); });
        $("#folderCancel").on("click", function () { $("#folder_tune").addClass("hidden"); });
        $("#folderTree").on("click", ".label, .toggle", function () {
            FsTree.toggle($(this).closest("li.entry"), folderOptions);
        });
        $("#folderTree").on("click", "a.choose", function (e) {
            e.preventDefault();
            field("DownloadDirectory").val($(this).closest("li.entry").data("path"));
            $("#folder_tune").addClass("hidden");
        });
    });

    return { open: open, save: save };
})();
