#pragma once

#include <functional>
#include <memory>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

class DockTile;
class DownloadServiceImpl;
class FullScreen;
class MediaMemory;
class QShortcut;
class QSplitter;
class QTextEdit;
class QWebView;
class QuarnBrowserBridge;

// The program's only window: the web UI in one WebKit view, the page bridge, the tray
// icon and the log box. What the page and the program say to each other goes through
// bridge().
class Quarn3MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // `arguments` are the process arguments without the program path.
    explicit Quarn3MainWindow(const QStringList& arguments, QWidget* parent = nullptr);
    ~Quarn3MainWindow() override;

    // True when the page file could not be opened; the program then ends.
    bool startFailed() const { return m_startFailed; }
    QWebView* webView() const { return m_webView; }
    QTextEdit* logBox() const { return m_logBox; }
    // The page bridge; null only after it was lost, until the next page gets a new one.
    QuarnBrowserBridge* bridge() const;
    // Runs `connectBridge` on the bridge now and on every bridge made anew later, while
    // `context` lives: what the program connects to the page outlives a lost bridge.
    void connectEveryBridge(QObject* context, const std::function<void(QuarnBrowserBridge*)>& connectBridge);
    DockTile& dockTile() const { return *m_dockTile; }
    // Shows, restores and brings the window to the foreground.
    void showWindow();
    // Emits onMagnetListReceived with the kept links, if any, once the page has loaded and
    // listens for them; until then they are kept.
    void handOverMagnets();

signals:
    // A new bridge was made for the next page, the old one having been lost.
    void bridgeMade(QuarnBrowserBridge* bridge);

public slots:
    // A second start's message: one entry, never split at blanks.
    void messageReceivedSlot(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Showing and hiding change what onWindowVisible reports, too.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void trayActivatedSlot(QSystemTrayIcon::ActivationReason reason);
    void toggleLogBoxVisibility();
    void linkClickedSlot(QUrl url);
    void windowCloseRequestedSlot();
    void fullScreenRequestedSlot();
    void cancelFullScreenRequestedSlot();
    void javaScriptWindowObjectClearedSlot();
    void webPageLoadedSlot(bool ok);
    void parametersReceivedSlot(QStringList s);

private:
    void setUpView(bool webDebug);
    void setUpTray();
    void loadPage(const QString& location);
    void reportVisibility();

    QWebView* m_webView = nullptr;
    bool m_pageLoaded = false;
    QStringList m_magnetList;
    QSystemTrayIcon m_trayIcon;
    QMenu m_trayMenu;
    QAction m_exitAction;
    bool m_visibleReported = false;
    QSplitter* m_splitter = nullptr;
    QTextEdit* m_logBox = nullptr;
    QShortcut* m_logShortcut = nullptr;
    QShortcut* m_devShortcut = nullptr;
    QShortcut* m_reloadShortcut = nullptr;
    QPointer<FullScreen> m_fullScreen;
    QPointer<MediaMemory> m_mediaMemory;
    QRect m_normalGeometry;
    std::unique_ptr<DockTile> m_dockTile;
    std::unique_ptr<DownloadServiceImpl> m_downloadService;
    QPointer<QuarnBrowserBridge> m_bridge;
    bool m_startFailed = false;
};
