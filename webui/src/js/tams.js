// Start-up: ask the plug-in to start the engine and take the API address and token.
var Tams = (function () {
    "use strict";
    var state = "wait", listening = false;
    var RetryMs = 5000;

    var messages = {};

    function fail(reason) {
        state = "error";
        console.log("Tamsken start: " + reason);
    }

    function onStatusChanged(plugin, status) {
        var text = messages[status];
        if (text !== undefined)
            StatusMessage.set(text);
    }

    function setDefaultFolder(plugin) {
        try {
            if (window.localStorage.getItem("first_start"))
                return;
        } catch (e) {
            return;
        }
        var folder = typeof plugin.getDefaultDownloadDir === "function" ? plugin.getDefaultDownloadDir() : "";
        if (folder) {
            // Encoded: a "&", "#" or "%" in the folder would otherwise cut or change the value.
            Api.get("/settings/set", "&name=DownloadDirectory" + Api.param("value", folder), { sync: true });
        }
        window.localStorage.setItem("first_start", "1");
    }

    function start() {
        state = "wait";
        var plugin = document.getElementById("quarn3");
        if (!plugin) {
            fail("object not found");
            return;
        }
        if (!listening && typeof plugin.addEventListener === "function") {
            messages = {};
            messages[plugin.TamskenStartStatus_Init_Started] = "Инициализация";
            messages[plugin.TamskenStartStatus_InitTracking_Started] = "Инициализация настроек";
            messages[plugin.TamskenStartStatus_InitDownloadManager_Started] = "Инициализация очереди загрузок";
            messages[plugin.TamskenStartStatus_InitShareManager_Started] = "Инициализация общих файлов";
            plugin.addEventListener("TamskenStartStatusChanged", function (status) {
                onStatusChanged(plugin, status);
            }, false);
            listening = true;
        }
        if (typeof plugin.getTamskenInfo !== "function") {
            fail("Tamsken cannot be found");
            return;
        }
        plugin.getTamskenInfo(function (info) {
            if (!info || info.error) {
                fail("error " + (info ? info.error : "no record"));
                Engine.address = undefined;
                Engine.token = undefined;
                setTimeout(start, RetryMs);
                return;
            }
            state = "running";
            Engine.address = info.address;
            Engine.token = info.auth_token;
            setDefaultFolder(plugin);
            console.log("Quarn plugin " + (typeof plugin.version === "function" ? plugin.version() : plugin.version) +
                " at " + info.address);
        });
    }

    $(start);

    return {
        state: function () { return state; }
    };
})();
