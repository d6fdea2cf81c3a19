// The search tab: the form, one tab of results per search, polling and sorting.
var SearchView = (function () {
    "use strict";
    var UrnPrefix = "urn:tree:tiger:";
    var MaxDrawn = 250, PollMs = 751;
    var searches = {};          // id -> search state
    var active = null;          // id of the shown search
    var sort = { column: 0, ascending: true };

    var TypeTexts = { AUDIO: "Аудио", ARCHIVE: "Сжатый", DOC: "Документ", EXE: "Исполняемый", IMAGE: "Изображение",
        VIDEO: "Видео", CD: "CD-DVD", FOLDER: "Папка", TTH: "TTH", UNKNOWN: "", ANY: "Любой" };
    var FormTypeTexts = { ANY: "Любой", VIDEO: "Видео", IMAGE: "Изображения", AUDIO: "Аудио", ARCHIVE: "Сжатый",
        DOC: "Документ", EXE: "Исполняемый", TTH: "TTH", CD: "CD-DVD" };
    var Units = { bite: { factor: 1, text: "Б" }, kbite: { factor: 1024, text: "КБ" },
        mbite: { factor: 1024 * 1024, text: "МБ" }, gbite: { factor: 1024 * 1024 * 1024, text: "ГБ" } };
    var SizeKinds = { BIGGER: "не менее", LOWER: "не более" };

    function describe(q, type, kind, size, unit) {
        var d = "Вы искали «" + q + "»";
        d += type === "ANY" ? "  любого типа" : "  с типом «" + FormTypeTexts[type] + "»";
        if (!kind || size === "")
            d += ", любого размера";
        else
            d += ", размером " + SizeKinds[kind] + " " + size + " " + Units[unit].text;
        return d;
    }

    function resultQuery(r) {
        return Api.param("xt", r.urn) + Api.param("dn", r.name) + "&xl=" + r.size;
    }

    function countShown() {
        $("#searchCount").text(Object.keys(searches).length);
    }

    function select(id) {
        active = id;
        $("#searchTabs li").removeClass("active");
        $("#searchTabs li").filter(function () { return $(this).data("id") === id; }).addClass("active");
        $("#searchResults .search").addClass("hidden");
        if (searches[id])
            searches[id].area.removeClass("hidden");
    }

    function draw(id) {
        var s = searches[id];
        if (!s)
            return;
        var polling = s.timer !== -1, line;
        if (s.waitTime !== "" && s.waitTime !== "0")
            line = "До начала поиска осталось " + s.waitTime + " сек";
        else if (s.results.length)
            line = Helpers.plural(s.count, ["Найден", "Найдено", "Найдено"]) + " " + s.count + " " +
                Helpers.plural(s.count, ["файл", "файла", "файлов"]) + (polling ? StatusMessage.dots() : "");
        else if (!polling)
            line = "Поиск не дал результатов";
        else
            line = "Пока ничего не найдено " + StatusMessage.dots();
        s.area.find(".wait").text(line);

        drawRows(s);
    }

    function whoText(r) {
        return r.total === 1 ? r.nick : r.total + Helpers.plural(r.total, [" пользователь", " пользователя", " пользователей"]);
    }

    function makeResultRow(r) {
        var tr = $("<tr>").data("result", r);
        tr.append($("<td>").addClass("who"));
        var name = $("<td>").addClass("name");
        if (r.type === "AUDIO" || r.type === "VIDEO")
            name.append($("<span>").addClass("playmark").attr("title", "Смотреть сейчас").text("▶"));
        name.append($("<a>").attr("href", "#" + resultQuery(r).substring(1)).addClass("get").text(r.name));
        tr.append(name);
        tr.append($("<td>").addClass("size").text(Helpers.formatSize(r.size)));
        tr.append($("<td>").addClass("type").text(TypeTexts[r.type] !== undefined ? TypeTexts[r.type] : r.type));
        return tr;
    }

    // Rows are kept per urn and changed in place: a row rebuilt between press and release
    // of the mouse loses the click. They are moved only when the order changed.
    function drawRows(s) {
        var body = s.area.find("tbody"), shown = s.results.slice(0, MaxDrawn), wanted = {};
        shown.forEach(function (r) {
            wanted[r.urn] = true;
            var tr = s.rows[r.urn];
            if (!tr)
                tr = s.rows[r.urn] = makeResultRow(r);
            var who = tr.children(".who"), text = whoText(r);
            if (who.text() !== text)
                who.text(text);
        });
        Object.keys(s.rows).forEach(function (urn) {
            if (!wanted[urn]) {
                s.rows[urn].remove();
                delete s.rows[urn];
            }
        });
        var current = body.children().toArray();
        var inOrder = current.length === shown.length && shown.every(function (r, i) { return current[i] === s.rows[r.urn][0]; });
        if (!inOrder)
            shown.forEach(function (r) { body.append(s.rows[r.urn]); });
    }

    function compare(column) {
        switch (column) {
        case 0: return function (a, b) { return a.total - b.total; };
        case 1: return function (a, b) { return String(a.name).localeCompare(String(b.name)); };
        case 2: return function (a, b) { return a.size - b.size; };
        default: return function (a, b) { return String(a.type).localeCompare(String(b.type)); };
        }
    }

    function sortResults(id, column) {
        var s = searches[id];
        if (!s)
            return;
        if (sort.column === column)
            sort.ascending = !sort.ascending;
        else
            sort = { column: column, ascending: true };
        var cmp = compare(column);
        s.results.sort(function (a, b) { return sort.ascending ? cmp(a, b) : cmp(b, a); });
        s.index = {};
        s.results.forEach(function (r, i) { s.index[r.urn] = i; });
        s.area.find("th").removeClass("asc desc").eq(column).addClass(sort.ascending ? "asc" : "desc");
    }

    function onResults(id, xml) {
        var s = searches[id];
        if (!s)
            return;
        s.answered = true;
        var root = $(xml).find("SearchResults").first();
        s.waitTime = childText(root, "WaitTime");
        s.expireTime = childText(root, "ExpireTime");
        root.children("Results").children("Result").each(function () {
            if (childText(this, "Type") === "Folder")
                return;
            var urn = UrnPrefix + childText(this, "TTH");
            if (Object.prototype.hasOwnProperty.call(s.index, urn)) {
                s.results[s.index[urn]].total += 1;
                return;
            }
            s.index[urn] = s.results.length;
            s.results.push({
                urn: urn,
                file: childText(this, "File"),
                name: childText(this, "Name"),
                type: childText(this, "Type"),
                size: Helpers.toNumber(childText(this, "Size")),
                nick: childText(this, "Nick"),
                slots: childText(this, "Slots"),
                freeSlots: childText(this, "FreeSlots"),
                total: 1
            });
            s.count += 1;
        });
    }

    function poll(id) {
        var s = searches[id];
        if (!s || s.timer === -1)
            return;
        Api.get("/search/get", Api.param("id", id) + "&count=250", { quiet: true }).done(function (xml) {
            if (!searches[id])
                return;
            onResults(id, xml);
            s.timer = setTimeout(function () { poll(id); }, PollMs);
            draw(id);
        }).fail(function () {
            if (!searches[id])
                return;
            if (s.answered) {
                s.timer = -1;
                var column = s.area.find("th.asc, th.desc").index();
                sort.column = column < 0 ? 0 : column;
                sortResults(id, sort.column);
            }
            s.timer = -1;
            draw(id);
        });
    }

    function open(id, q, description) {
        var tab = $("<li>").data("id", id).append($("<span>").addClass("title").text(q))
            .append($("<span>").addClass("close").attr("title", "Закрыть").text("×"));
        $("#searchTabs").append(tab);
        var area = $("<div>").addClass("search").data("id", id);
        area.append($("<p>").addClass("description").text(description));
        area.append($("<p>").addClass("wait"));
        var head = $("<tr>");
        ["Источник", "Имя файла", "Размер", "Тип"].forEach(function (t) { head.append($("<th>").text(t)); });
        area.append($("<table>").addClass("results").append($("<thead>").append(head)).append($("<tbody>")));
        $("#noSearches").addClass("hidden");
        $("#searchResults").append(area);
        searches[id] = { waitTime: "", expireTime: "", results: [], timer: 0, count: 0, index: {}, area: area,
            answered: false, rows: {} };
        countShown();
        select(id);
        poll(id);
    }

    function close(id) {
        var s = searches[id];
        if (!s)
            return;
        if (s.timer > 0)
            clearTimeout(s.timer);
        var tab = $("#searchTabs li").filter(function () { return $(this).data("id") === id; });
        var next = tab.next().length ? tab.next() : tab.prev();
        tab.remove();
        s.area.remove();
        delete searches[id];
        countShown();
        if (next.length)
            select(next.data("id"));
        else
            $("#noSearches").removeClass("hidden");
        Api.get("/search/del", Api.param("id", id));
    }

    function submit() {
        var q = $("#searchQuery").val(), type = $("#searchType").val();
        var kind = $("#searchSizeKind").val(), sizeText = $("#searchSize").val(), unit = $("#searchSizeUnit").val();
        if (sizeText !== "" && !/^[0-9]+$/.test(sizeText)) {
            $("#searchSize").addClass("bad").val("");
            return;
        }
        $("#searchSize").removeClass("bad");
        var rs = sizeText === "" ? 0 : Math.floor(Number(sizeText)) * Units[unit].factor;
        // A size kind without a size is no limit ("любого размера"): rt alone would ask the hub
        // for files of at most or at least 0 bytes. The engine also refuses an rs of 0.
        var query = Api.param("q", q) + Api.param("type", type);
        if (kind && rs !== 0)
            query += "&rt=" + encodeURIComponent(kind) + "&rs=" + rs;
        var description = describe(q, type, kind, sizeText, unit);
        Api.get("/search/add", query).done(function (xml) {
            var id = $(xml).find("id").first().text();
            if (id === "")
                return;
            open(id, q, description);
            $("#searchQuery").val("");
            $("#searchType").val("ANY");
            $("#searchSizeKind").val("");
            $("#searchSize").val("");
            $("#searchSizeUnit").val("bite");
        });
    }

    $(function () {
        $("#searchForm").on("submit", function (e) {
            e.preventDefault();
            submit();
        });
        $("#searchTabs").on("click", "li", function (e) {
            var id = $(this).data("id");
            if ($(e.target).hasClass("close"))
                close(id);
            else
                select(id);
        });
        $("#searchResults").on("click", "a.get", function (e) {
            e.preventDefault();
            Api.get("downloads/add", resultQuery($(this).closest("tr").data("result"))).fail(function (xhr) {
                if (xhr.status === 500 && typeof notify === "function")
                    notify(StoreFailedText);
            });
        });
        $("#searchResults").on("click", ".playmark", function () {
            var r = $(this).closest("tr").data("result");
            if (typeof QuarnPlayer !== "undefined" && QuarnPlayer.play)
                QuarnPlayer.play(Api.url("play", resultQuery(r)));
        });
        $("#searchResults").on("click", "th", function () {
            if (active === null || !searches[active])
                return;
            sortResults(active, $(this).index());
            draw(active);
            var s = searches[active];
            if (s.timer !== -1) {
                clearTimeout(s.timer);
                poll(active);
            }
        });
    });

    return { describe: describe };
})();
