// The share tab: the folder tree with its share links and the list of shares.
// FsTree, the folder tree on "filesystem" answers, is also used by the folder chooser.
var FsTree = (function () {
    "use strict";

    function joinPath(location, name) {
        if (name.charAt(0) === "/" || location === "")
            return name;
        var last = location.charAt(location.length - 1);
        return location + (last === "/" || last === "\\" ? "" : "/") + name;
    }

    // Lists path into the <ul> list; options.files: keep File entries; options.decorate(li).
    function load(list, path, options) {
        return Api.get("filesystem", Api.param("path", path), { quiet: true }).done(function (xml) {
            var loc = $(xml).find("Location").first();
            var base = loc.attr("path") || "";
            list.empty();
            loc.children().each(function () {
                var kind = this.nodeName;
                if (kind === "File" && !options.files)
                    return;
                if (kind !== "File" && kind !== "Dir" && kind !== "MountPoint")
                    return;
                var name = $(this).text();
                var li = $("<li>").addClass("entry " + kind.toLowerCase())
                    .data("path", joinPath(base, name)).data("name", name).data("kind", kind);
                li.append($("<span>").addClass("toggle"));
                li.append($("<span>").addClass("label").text(name));
                li.append($("<span>").addClass("extra"));
                if (kind !== "File")
                    li.append($("<ul>").addClass("children hidden"));
                list.append(li);
                if (options.decorate)
                    options.decorate(li);
            });
        });
    }

    function toggle(li, options) {
        if (li.data("kind") === "File")
            return $.Deferred().resolve().promise();
        var children = li.children("ul.children");
        if (!children.hasClass("hidden")) {
            children.addClass("hidden");
            li.removeClass("open");
            return $.Deferred().resolve().promise();
        }
        li.addClass("open");
        children.removeClass("hidden");
        return load(children, li.data("path"), options);
    }

    return { load: load, toggle: toggle, joinPath: joinPath };
})();

var ShareManager = (function () {
    "use strict";
    var shares = [];            // {path, name, size, type}
    var busy = false;           // one share request at a time
    var listPending = false;
    var drawnList = null;       // the answer last drawn; the same answer draws nothing
    // A name taken this many times in a row is given up with the failure note.
    var MaxNameRetries = 10;
    var treeOptions = { files: true, decorate: decorate };

    function trimSlash(p) {
        return /[\/\\]$/.test(p) && p.length > 1 ? p.substring(0, p.length - 1) : p;
    }

    function shareOf(path) {
        var p = trimSlash(path);
        for (var i = 0; i < shares.length; ++i)
            if (trimSlash(shares[i].path) === p)
                return shares[i];
        return null;
    }

    // True when some share lies below path.
    function containsShare(path) {
        var p = trimSlash(path);
        var prefix = /[\/\\]$/.test(p) ? p : p + "/";
        return shares.some(function (s) { return trimSlash(s.path).indexOf(prefix) === 0; });
    }

    function underShare(li) {
        return li.parents("li.entry").filter(function () { return $(this).hasClass("shared"); }).length > 0;
    }

    function decorate(li) {
        var extra = li.children(".extra").empty();
        var share = shareOf(li.data("path"));
        li.removeClass("shared contains");
        if (share) {
            li.addClass("shared").data("share", share.name);
            extra.append($("<span>").addClass("mark").text("в общем доступе"))
                .append($("<a>").attr("href", "#").addClass("unshare").text("удалить из общего доступа"));
            return;
        }
        if (containsShare(li.data("path")))
            li.addClass("contains");
        if (!underShare(li))
            extra.append($("<a>").attr("href", "#").addClass("share").text("поделиться"));
    }

    function redecorate() {
        $("#shareTree li.entry").each(function () { decorate($(this)); });
    }

    function drawList() {
        var list = $("#shareList").empty();
        if (!shares.length) {
            list.append($("<p>").text("У вас нет расшаренных файлов."));
            return;
        }
        var ul = $("<ul>");
        shares.forEach(function (s) {
            ul.append($("<li>").data("share", s.name)
                .append($("<span>").addClass("size").text(Helpers.formatSize(s.size)))
                .append($("<span>").addClass("path").text(s.path))
                .append($("<a>").attr("href", "#").addClass("unshare").text("удалить из общего доступа")));
        });
        list.append(ul);
    }

    function requestList() {
        if (listPending)
            return;
        listPending = true;
        Api.get("/share/list/", "", { quiet: true }).done(function (xml) {
            var list = [];
            $(xml).find("Share").each(function () {
                list.push({ path: childText(this, "Path"), name: childText(this, "Name"),
                    size: Helpers.toNumber(childText(this, "Size")), type: $(this).attr("type") });
            });
            // The list is asked for on every status poll; redrawing the same links each time
            // would lose the clicks made on them.
            var text = JSON.stringify(list);
            if (text === drawnList)
                return;
            drawnList = text;
            shares = list;
            drawList();
            redecorate();
        }).always(function () { listPending = false; });
    }

    // 202: the engine made the change but could not store it yet.
    function noteSavedLater(xhr) {
        if (xhr.status === 202)
            notify(ShareSavedLaterText);
    }

    function share(li, name, retries) {
        busy = true;
        retries = retries || 0;
        Api.get("share/add", Api.param("path", li.data("path")) + Api.param("name", name)).done(function (data, status, xhr) {
            busy = false;
            noteSavedLater(xhr);
            drawnList = null;
            shares.push({ path: li.data("path"), name: name, size: 0, type: li.data("kind") === "File" ? "file" : "dir" });
            decorate(li);
            li.find("li.entry").each(function () { decorate($(this)); });
            requestList();
        }).fail(function (xhr) {
            if (xhr.status === 409 && retries < MaxNameRetries) {
                share(li, name + "~0", retries + 1);
                return;
            }
            busy = false;
            var note = $("<span>").addClass("denied").text("ошибка доступа");
            li.children(".extra").append(note);
            setTimeout(function () { note.fadeOut(1000, function () { note.remove(); }); }, 1000);
        });
    }

    function unshare(name) {
        Api.get("share/del", Api.param("name", name)).done(function (data, status, xhr) {
            noteSavedLater(xhr);
            drawnList = null;
            shares = shares.filter(function (s) { return s.name !== name; });
            redecorate();
            drawList();
            requestList();
        });
    }

    function openRoot() {
        FsTree.load($("#shareTreeRoot"), "", treeOptions);
    }

    $(function () {
        $("#shareTree").append($("<ul>").attr("id", "shareTreeRoot").addClass("tree"));
        $("#shareTree").on("click", ".label, .toggle", function () {
            FsTree.toggle($(this).closest("li.entry"), treeOptions);
        });
        $("#shareTree").on("click", "a.share", function (e) {
            e.preventDefault();
            if (busy)
                return;
            var li = $(this).closest("li.entry");
            share(li, li.data("name"));
        });
        $("#shareTree, #shareList").on("click", "a.unshare", function (e) {
            e.preventDefault();
            var owner = $(this).closest("li");
            unshare(owner.data("share"));
        });
        $("#shareTreeView").on("click", function () {
            $("#shareTree").removeClass("hidden");
            $("#shareList").addClass("hidden");
            $(this).addClass("active");
            $("#shareListView").removeClass("active");
        });
        $("#shareListView").on("click", function () {
            $("#shareList").removeClass("hidden");
            $("#shareTree").addClass("hidden");
            $(this).addClass("active");
            $("#shareTreeView").removeClass("active");
        });
    });

    return { requestList: requestList, openRoot: openRoot };
})();
