/*
 * The main window hosts the embedded web page and ties it to the program: it builds the view and
 * the log box, loads the page, exposes the bridge, full-screen and media-memory objects to each
 * new script context, and keeps the tray icon. Arguments from the command line or a second start
 * go through parametersReceivedSlot, which keeps magnet links in m_magnetList; handOverMagnets
 * passes them to the bridge only once the page has loaded and a listener exists, so both the load
 * and later arrivals retry it. Clicked links are resolved through the download service before the
 * desktop opens them, and closing either hides the window or quits.
 */
#include "Quarn3MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QShortcut>
#include <QSplitter>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>
#include <QtDebug>

#include <utility>

#include "FullScreen.h"
#include "MediaMemory.h"
#include "QuarnBrowserBridge.h"
#include "QuarnWebPage.h"
#include "ScriptObject.h"
#include "Version.h"
#include "ad/DownloadRequest.h"
#include "ad/DownloadServiceImpl.h"
#include "activation/Foreground.h"
#include "docktile/DockTile.h"
#include "mediaplayer/MediaPlayerLayer.h"

namespace {

constexpr int TrayRefreshMs = 10000;
// A link is opened at the latest this long after the click, whatever its server does.
constexpr int LinkResolveTimeoutMs = 15000;
// Links kept for a page that does not listen (yet); the newest stay.
constexpr int MaxKeptMagnets = 256;

// Loaded when no --location is given; with the "qrc" prefix it becomes the base URL
// qrc:/src/index.html.
const char EmbeddedPage[] = ":/src/index.html";

// The scripts every new script context gets, in this order.
const char* const InjectedScripts[] = {
    "document.fullScreen = false; Element.prototype.__setFullScreen = function(bool) { "
    "__fullScreen.setFullScreen(bool); document.fullScreen = bool; return true} ",
    "Element.prototype.requestFullScreen = function() { return this.__setFullScreen(true); }",
    "Element.prototype.cancelFullScreen = function() { return this.__setFullScreen(false); }",
    "window.focus = function() { QuarnBrowser.showWindow(); }",
};

}

Quarn3MainWindow::Quarn3MainWindow(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent)
    , m_exitAction(tr("Выход"), nullptr)
{
    // The page and icons live in this library's resources; make sure they are linked in.
    Q_INIT_RESOURCE(quarn3);
    qInfo() << "Quarn3mainWindow" << arguments;
    // Web debug mode adds the title suffix, the log box shortcuts, the developer extras and the F5
    // reload.
    const bool webDebug = arguments.contains(QStringLiteral("--web-debug"));
    QString location;
    // --location takes the argument after it; given as the last argument it is ignored, and the
    // embedded page loads.
    const int at = arguments.indexOf(QStringLiteral("--location"));
    if (at >= 0 && at + 1 < arguments.size())
        location = arguments.at(at + 1);

    // Registered as the process-wide instance that linkClickedSlot uses; the destructor takes it
    // back.
    m_downloadService = std::make_unique<DownloadServiceImpl>();
    DownloadService::setInstance(m_downloadService.get());
    m_dockTile = std::make_unique<DockTile>(this);
    // Made before the page loads so the window-object slot can expose it; if it is lost later,
    // that slot makes a new one.
    m_bridge = new QuarnBrowserBridge(this);

    setMinimumSize(780, 520);
    QString title = QStringLiteral("Quarn ") + QString::fromLatin1(ProgramVersion);
    if (webDebug)
        title += QStringLiteral(" Web Debug Mode");
    setWindowTitle(title);

    setUpView(webDebug);

    // Page messages always reach the log box, but only in web debug mode can the shortcuts show
    // it.
    connect(qobject_cast<QuarnWebPage*>(m_webView->page()), &QuarnWebPage::jsMessage, m_logBox, &QTextEdit::append);
    if (webDebug) {
        connect(m_logShortcut, &QShortcut::activated, this, &Quarn3MainWindow::toggleLogBoxVisibility);
        // Both shortcuts toggle the same log box.
        connect(m_devShortcut, &QShortcut::activated, this, &Quarn3MainWindow::toggleLogBoxVisibility);
    }
    QWebPage* page = m_webView->page();
    connect(page, &QWebPage::windowCloseRequested, this, &Quarn3MainWindow::windowCloseRequestedSlot);
    connect(page, &QWebPage::linkClicked, this, &Quarn3MainWindow::linkClickedSlot);
    connect(page, &QWebPage::loadFinished, this, &Quarn3MainWindow::webPageLoadedSlot);
    connect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &Quarn3MainWindow::javaScriptWindowObjectClearedSlot);
    // The arguments are kept before the page loads, and everything is connected first:
    // a page given as HTML may finish loading inside loadPage.
    parametersReceivedSlot(arguments);
    loadPage(location);
    // A page file that cannot be read stops here: no tray, no shown window, and start() then exits
    // with 1.
    if (m_startFailed)
        return;

    setUpTray();
    setWindowIcon(QIcon(QStringLiteral(":/app/icons/quarn.ico")));
    showNormal();
}

Quarn3MainWindow::~Quarn3MainWindow()
{
    // Cleared only when this window's service is still the registered one, so an instance set by
    // other code stays.
    if (DownloadService::instance() == m_downloadService.get())
        DownloadService::setInstance(nullptr);
    // Deleting the service saves the cookies.
    m_downloadService.reset();
}

QuarnBrowserBridge* Quarn3MainWindow::bridge() const
{
    return m_bridge;
}

void Quarn3MainWindow::connectEveryBridge(QObject* context, const std::function<void(QuarnBrowserBridge*)>& connectBridge)
{
    // A bridge already made is connected at once; later ones arrive through bridgeMade, and the
    // connection lasts as long as context does.
    if (m_bridge)
        connectBridge(m_bridge);
    connect(this, &Quarn3MainWindow::bridgeMade, context, connectBridge);
}

void Quarn3MainWindow::setUpView(bool webDebug)
{
    // The splitter puts the page above the log box, and neither part can be collapsed to nothing.
    m_splitter = new QSplitter(Qt::Vertical, this);
    m_splitter->setContentsMargins(0, 0, 0, 0);
    m_splitter->setChildrenCollapsible(false);
    setCentralWidget(m_splitter);

    m_webView = new QWebView(m_splitter);
    m_webView->setMinimumHeight(50);
    m_logBox = new QTextEdit(m_splitter);
    m_logBox->hide();
    m_logBox->setMinimumHeight(50);
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::TypeWriter);
    m_logBox->setFont(font);
    m_logBox->setReadOnly(true);

    // Both are always created, but the constructor connects them only in web debug mode.
    m_logShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+C")), this);
    m_devShortcut = new QShortcut(QKeySequence(QStringLiteral("F12")), this);
    m_logShortcut->setContext(Qt::WindowShortcut);
    m_devShortcut->setContext(Qt::WindowShortcut);

    // Set before anything else uses the page, since the constructor casts it to QuarnWebPage to
    // reach jsMessage.
    m_webView->setPage(new QuarnWebPage(m_webView));

    // The global settings hold for every page; the view's own repeat them for this page and add
    // where its local storage is kept.
    QWebSettings* global = QWebSettings::globalSettings();
    global->setDefaultTextEncoding(QStringLiteral("UTF-8"));
    global->setAttribute(QWebSettings::PluginsEnabled, true);
    global->setAttribute(QWebSettings::LocalStorageEnabled, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    global->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    global->setAttribute(QWebSettings::XSSAuditingEnabled, true);
    QWebSettings* own = m_webView->settings();
    own->setAttribute(QWebSettings::PluginsEnabled, true);
    own->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    own->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
    own->setAttribute(QWebSettings::LocalStorageEnabled, true);
    own->setLocalStoragePath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // Every clicked link comes to linkClickedSlot instead of navigating the view away from the
    // page.
    m_webView->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);

    if (webDebug) {
        global->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
        m_reloadShortcut = new QShortcut(QKeySequence(QStringLiteral("F5")), this);
        connect(m_reloadShortcut, &QShortcut::activated, m_webView, &QWebView::reload);
    } else {
        // Outside web debug mode the page shows no context menu at all.
        m_webView->setContextMenuPolicy(Qt::NoContextMenu);
    }
}

void Quarn3MainWindow::loadPage(const QString& location)
{
    QString fileName;
    QUrl baseUrl;
    // Three cases: an empty location gives the embedded page, an existing file is read and set as
    // HTML with its file URL as base, and any other text is tried as an absolute URL and loaded by
    // the view.
    if (location.isEmpty()) {
        fileName = QString::fromLatin1(EmbeddedPage);
        baseUrl = QUrl(QStringLiteral("qrc") + fileName);
    } else if (QFileInfo(location).isFile()) {
        fileName = location;
        baseUrl = QUrl::fromLocalFile(QFileInfo(location).absoluteFilePath());
    } else {
        const QUrl url(location, QUrl::StrictMode);
        // Invalid or relative text leaves baseUrl empty: nothing loads, yet the start does not
        // count as failed.
        if (url.isValid() && !url.isRelative())
            baseUrl = url;
    }

    qInfo() << "Load html from" << baseUrl;
    // Only the URL case reaches here without a file name.
    if (fileName.isEmpty()) {
        if (baseUrl.isValid())
            m_webView->load(baseUrl);
        return;
    }
    QFile file(fileName);
    // A page file that cannot be opened is the only case that fails the start.
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::information(this, QStringLiteral("Unable to open file"), file.errorString());
        m_startFailed = true;
        return;
    }
    // Read as UTF-8; the base URL lets the page's relative links and resources resolve against its
    // folder or the resources.
    m_webView->setHtml(QString::fromUtf8(file.readAll()), baseUrl);
}

void Quarn3MainWindow::setUpTray()
{
    m_trayIcon.setToolTip(tr("Кварн"));
    m_trayIcon.setIcon(QIcon(QStringLiteral(":/tray/icons/connected.ico")));
    m_trayIcon.setVisible(true);
    // Re-show the icon now and then: a tray that restarted has forgotten it.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, &m_trayIcon, &QSystemTrayIcon::show);
    timer->start(TrayRefreshMs);
    // The tray's exit entry quits the same way as a close request from the page.
    connect(&m_exitAction, &QAction::triggered, this, &Quarn3MainWindow::windowCloseRequestedSlot);
    m_trayMenu.addAction(&m_exitAction);
    m_trayIcon.setContextMenu(&m_trayMenu);
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &Quarn3MainWindow::trayActivatedSlot);
}

void Quarn3MainWindow::javaScriptWindowObjectClearedSlot()
{
    qInfo() << "javaScriptWindowObjectClearedSlot";
    // What a page can reach may be gone (only through a fault of ours, but the window must
    // not go with it): make it again for the new page, and have the program connect to it
    // as it did to the lost one.
    if (!m_bridge) {
        // The new bridge is announced so every connectEveryBridge caller connects to it as it did
        // to the lost one.
        qWarning() << "The page bridge was lost: making a new one";
        m_bridge = new QuarnBrowserBridge(this);
        emit bridgeMade(m_bridge);
    }
    // The full-screen and media-memory objects are made once and reused for every later page; only
    // their exposure is repeated.
    if (!m_fullScreen) {
        m_fullScreen = new FullScreen(this);
        connect(m_fullScreen, &FullScreen::fullScreenRequested, this, &Quarn3MainWindow::fullScreenRequestedSlot);
        connect(m_fullScreen, &FullScreen::cancelFullScreenRequested, this,
                &Quarn3MainWindow::cancelFullScreenRequestedSlot);
    }
    if (!m_mediaMemory)
        m_mediaMemory = new MediaMemory(this);
    QWebFrame* frame = m_webView->page()->mainFrame();
    // Exposed anew on every call, since a cleared window object has lost all earlier exposures.
    ScriptObject::expose(frame, QStringLiteral("QuarnBrowser"), m_bridge, QuarnBrowserBridge::scriptMembers());
    // Scripts reach only setFullScreen here, and only the two player methods on __mediaMemory.
    ScriptObject::expose(frame, QStringLiteral("__fullScreen"), m_fullScreen,
                         {{QStringLiteral("setFullScreen")}, {}, {}});
    ScriptObject::expose(frame, QStringLiteral("__mediaMemory"), m_mediaMemory,
                         {{QStringLiteral("playerStopped"), QStringLiteral("playerOpened")}, {}, {}});
    // The order counts: the first script defines __setFullScreen, which the next two call.
    for (const char* script : InjectedScripts)
        frame->evaluateJavaScript(QString::fromLatin1(script));
    // The pages' media player: Linux has no plug-in of its type.
    frame->evaluateJavaScript(MediaPlayerLayer::script());
}

void Quarn3MainWindow::parametersReceivedSlot(QStringList s)
{
    qInfo().noquote() << QStringLiteral("Command line params: \"") + s.join(QLatin1Char(' ')) + QLatin1Char('"');
    if (s.isEmpty())
        return;
    // Only the first --show is removed; it shows the window and is never kept as a link.
    const int show = s.indexOf(QStringLiteral("--show"));
    if (show >= 0) {
        showWindow();
        s.removeAt(show);
    }
    // Any entry containing "magnet" is kept whole; a message from a second start arrives as a
    // single entry with all its arguments joined by spaces.
    for (const QString& entry : qAsConst(s)) {
        if (entry.contains(QStringLiteral("magnet")))
            m_magnetList << entry;
    }
    // The oldest go first: with 300 kept, the first 44 are erased and the newest 256 stay.
    if (m_magnetList.size() > MaxKeptMagnets)
        m_magnetList.erase(m_magnetList.begin(), m_magnetList.end() - MaxKeptMagnets);
    qInfo() << "magnet list:" << m_magnetList;
    handOverMagnets();
}

void Quarn3MainWindow::handOverMagnets()
{
    // The page connects its handler when its script is ready, which may come after the
    // page has loaded: a link handed to no one would be lost (a play link that started
    // the program would never play).
    if (m_magnetList.isEmpty() || !m_pageLoaded || !m_bridge || !m_bridge->hasMagnetListener())
        return;
    // The list is emptied before the emit, so no link is handed over twice, even if a handler
    // leads back here.
    const QStringList magnets = std::exchange(m_magnetList, {});
    emit m_bridge->onMagnetListReceived(magnets);
}

void Quarn3MainWindow::messageReceivedSlot(const QString& message)
{
    // A start with nothing to hand over (the desktop menu's entry) is the user asking for
    // the window, hidden to the tray or not.
    if (message.isEmpty()) {
        qInfo() << "Command line params: \"\"";
        showWindow();
        return;
    }
    // Any other message is treated as arguments, the whole text as one entry.
    parametersReceivedSlot(QStringList{message});
}

void Quarn3MainWindow::webPageLoadedSlot(bool ok)
{
    qInfo() << "Web page loaded" << ok;
    // Stays true for later loads; it only gates the hand-over of links.
    m_pageLoaded = true;
    for (const QString& entry : qAsConst(m_magnetList)) {
        // A play link (video=1 in any case) brings the window forward before the links are handed
        // over.
        if (entry.contains(QStringLiteral("video=1"), Qt::CaseInsensitive))
            showWindow();
    }
    // Links kept before the load are handed over here when the page already listens; otherwise
    // they wait for a later call.
    handOverMagnets();
}

void Quarn3MainWindow::showWindow()
{
    qInfo() << "Show window";
    Foreground::activate(this);
}

void Quarn3MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Minimizing and restoring come as change events, hiding and showing as their own events, and
    // all three report.
    reportVisibility();
}

void Quarn3MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    reportVisibility();
}

void Quarn3MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    reportVisibility();
}

void Quarn3MainWindow::reportVisibility()
{
    // Minimized or hidden counts as not visible, so hiding to the tray reports false once.
    const bool visible = !isMinimized() && !isHidden();
    // Only changes are sent; without a bridge the new state is recorded but the page never learns
    // it.
    if (visible != m_visibleReported) {
        m_visibleReported = visible;
        if (m_bridge)
            emit m_bridge->onWindowVisible(visible);
    }
}

void Quarn3MainWindow::closeEvent(QCloseEvent* event)
{
    // The close is always ignored: the window either hides or the application quits by itself.
    event->ignore();
    // The tray brings a hidden window back and holds "Выход". Without a tray (GNOME's
    // default) neither exists, so closing the window is how the user quits.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        windowCloseRequestedSlot();
}

void Quarn3MainWindow::trayActivatedSlot(QSystemTrayIcon::ActivationReason reason)
{
    // Only a single click shows the window; other activations such as a double click do nothing
    // here.
    if (reason == QSystemTrayIcon::Trigger)
        showWindow();
}

void Quarn3MainWindow::toggleLogBoxVisibility()
{
    m_logBox->setVisible(!m_logBox->isVisible());
}

void Quarn3MainWindow::linkClickedSlot(QUrl url)
{
    // Without a registered service, or when it gives no request, the link opens as it was clicked.
    if (DownloadService* service = DownloadService::instance()) {
        std::unique_ptr<DownloadRequest> request(service->download(url, 0));
        if (request) {
            // A local loop keeps events flowing while this slot waits until the request completes,
            // fails or 15 seconds pass.
            QEventLoop wait;
            connect(request.get(), &DownloadRequest::downloadComplete, &wait, &QEventLoop::quit);
            connect(request.get(), &DownloadRequest::downloadError, &wait, &QEventLoop::quit);
            QTimer::singleShot(LinkResolveTimeoutMs, &wait, &QEventLoop::quit);
            wait.exec();
            // Whatever URL the request holds by then is opened, resolved or not; the request is
            // then aborted and freed with its owner.
            url = QUrl(request->url());
            request->abort();
        }
    }
    qInfo() << "open url" << url;
    QDesktopServices::openUrl(url);
}

void Quarn3MainWindow::windowCloseRequestedSlot()
{
    // Quits at once; nothing asks the page before closing.
    QApplication::quit();
}

void Quarn3MainWindow::fullScreenRequestedSlot()
{
    // Remembered so that leaving full screen gives the window its former position and size back.
    m_normalGeometry = geometry();
    showFullScreen();
}

void Quarn3MainWindow::cancelFullScreenRequestedSlot()
{
    showNormal();
    // Restored after showNormal, using the geometry saved when full screen began.
    setGeometry(m_normalGeometry);
}
