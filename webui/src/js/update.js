// Update notice: the check button, the notice and the install five minutes after hiding.
var UpdateNotice = (function () {
    "use strict";
    var InstallDelayMs = 5 * 60 * 1000;
    // Why an update failed, by the name the program sends with onUpdateFailed.
    var FailureTexts = {
        check: "сервер обновлений не ответил",
        offer: "сервер обновлений прислал неверное описание обновления",
        download: "не удалось скачать обновление",
        sha1: "скачанное обновление повреждено",
        signature: "обновление не подписано или его подпись не прошла проверку",
        store: "не удалось сохранить обновление"
    };
    var installTimer = null, checkWaiting = false;

    function show(text) {
        $("#updText").text(text);
        $("#updNotice").removeClass("hidden");
    }

    function onWindowVisible(visible) {
        if (installTimer !== null) {
            clearTimeout(installTimer);
            installTimer = null;
        }
        if (!visible && !$("#updRestart").prop("disabled"))
            installTimer = setTimeout(function () {
                installTimer = null;
                callBrowser("update");
            }, InstallDelayMs);
    }

    function onAvailable(version) {
        checkWaiting = false;
        $("#checkUpdate, #updRestart").prop("disabled", false);
        $("#updRestart").removeClass("hidden");
        show("Доступна новая версия Quarn " + version);
        var visible = browserMember("visible");
        onWindowVisible(visible === null ? true : !!visible);
    }

    function onUnavailable() {
        $("#checkUpdate").prop("disabled", false);
        $("#updRestart").prop("disabled", true).addClass("hidden");
        $("#updText").text("Установлена последняя версия Quarn");
        if (checkWaiting)
            $("#updNotice").removeClass("hidden");
        checkWaiting = false;
    }

    // Nothing was prepared. A refused update is shown at once; a check that could not
    // reach the server only when the user asked for it.
    function onFailed(reason) {
        var known = Object.prototype.hasOwnProperty.call(FailureTexts, reason);
        $("#checkUpdate").prop("disabled", false);
        $("#updRestart").prop("disabled", true).addClass("hidden");
        $("#updText").text("Не удалось обновить Quarn" + (known ? ": " + FailureTexts[reason] : ""));
        if (checkWaiting || reason !== "check")
            $("#updNotice").removeClass("hidden");
        checkWaiting = false;
    }

    $(function () {
        $("#updRestart").prop("disabled", true);
        $("#checkUpdate").on("click", function () {
            checkWaiting = true;
            $(this).prop("disabled", true);
            callBrowser("checkUpdate");
        });
        $("#updRestart").on("click", function () { callBrowser("update"); });
        $("#updClose").on("click", function () { $("#updNotice").toggleClass("hidden"); });
        connectBrowser("onUpdateAvaliable", onAvailable);
        connectBrowser("onUpdateUnvailable", onUnavailable);
        connectBrowser("onUpdateFailed", onFailed);
        connectBrowser("onWindowVisible", onWindowVisible);
    });

    return { onWindowVisible: onWindowVisible };
})();
