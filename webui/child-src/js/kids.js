// The children's showcase shell. It runs only inside its kiosk host, which hands it the
// object "QuarnClient"; without the host it says so and does nothing else. Templates are
// Handlebars with escaping on ({{...}}), so texts from the host stay text.
(function () {
    "use strict";

    function show(kind, text) {
        var tpl = Handlebars.compile($("#tpl-state").html());
        $("#state").html(tpl({ kind: kind, text: text }));
    }

    $(function () {
        if (typeof QuarnClient === "undefined" || !QuarnClient) {
            show("missing", "Эта витрина работает только в своей программе-оболочке.");
            return;
        }
        if (QuarnClient.onDaemonOnline && QuarnClient.onDaemonOnline.connect)
            QuarnClient.onDaemonOnline.connect(function () { show("online", "Quarn: " + QuarnClient.getDaemonAddress()); });
        if (QuarnClient.onDaemonOffline && QuarnClient.onDaemonOffline.connect)
            QuarnClient.onDaemonOffline.connect(function () { show("offline", "Quarn не запущен"); });
        show("offline", "Quarn не запущен");
    });
})();
