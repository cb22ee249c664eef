#pragma once

#include "retrieval/portal.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QWebEngineCertificateError>

class QDateTime;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSslCertificate;
class QTabWidget;
class QUrl;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace kesta::ui {

// `TfrmDownloadXMLNFE` ("Download XML NF-e"): the portal's full query in an embedded browser. The
// user types the key and the image challenge; the window fills the portal's form, follows its pages
// by their address and, on the full query result, converts the page into an NF-e file
// (documents/portalpage). The browser stays on https pages of the configured portal host (other
// addresses are refused), loads no plugin, downloads nothing, and keeps its
// profile in the data folder. A web address elsewhere opens in the user's own browser only for a
// link the person clicked.
class TfrmDownloadXMLNFE : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmDownloadXMLNFE(QWidget *owner = nullptr);
    ~TfrmDownloadXMLNFE() override;

    // 0 standalone, 1 called by BaixaXmlPeloPortal (closes with OK once the file is written).
    int mode() const { return m_mode; }
    void setMode(int mode) { m_mode = mode; }
    // The file the converter writes; empty: the data folder's <key>-nfe.xml.
    void setTargetFile(const QString &path) { m_target = path; }
    QString lastFile() const { return m_lastFile; }
    // Shows or hides the test buttons and tabs.
    void setTestControls(bool visible);

    // "Nova Consulta", the link under the image, creation and close.
    void reset();

    // The query form is loaded and waiting for the user.
    bool queryReady() const { return m_queryReady; }
    QWebEngineView *browser() const { return WebBrowser1; }
    QWebEnginePage *page() const;
    const retrieval::PortalAddress &address() const { return m_address; }

    QLabel *lblStatus = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QLineEdit *edtChaveNFe = nullptr;
    QLineEdit *edtCaptcha = nullptr;
    QPushButton *Button1 = nullptr; // "Baixar XML"
    QLabel *Image1 = nullptr;
    QLabel *lblNaoVisualiza = nullptr;
    QWebEngineView *WebBrowser1 = nullptr;
    QTabWidget *pgTeste = nullptr;
    QPlainTextEdit *Memo2 = nullptr;
    QWebEngineView *WBXML = nullptr;
    QWidget *pnlBotoesTeste = nullptr;
    QPushButton *btnPegarHtml = nullptr;
    QPushButton *btnNovaConsulta = nullptr;
    QPushButton *btnGerarXml = nullptr;

    // The texts of the window.
    static QString aboutText();
    static QString invalidKeyText(); // "Chave Inválida."
    static QString emptyChallengeText(); // "Digite o valor da imagem."
    static QString notFoundText(); // "NF-e INEXISTENTE na base nacional, ..."

signals:
    // After each page the window has handled (its kind), for tests.
    void pageHandled(retrieval::PortalPage page);

public slots:
    void Button1Click();
    void btnGerarXmlClick();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void done(int result) override;

private:
    void pageLoaded(bool ok);
    void readResultPage(int attempt);
    void convert(const QString &pageText);
    void fetchChallengeImage();
    bool fillAndSubmit(const QString &key, const QString *challenge);

    retrieval::PortalAddress m_address;
    int m_mode = 0;
    QString m_target;
    QString m_lastFile;
    QString m_lastHtml;
    bool m_finishing = false;
    bool m_queryReady = false;
    bool m_submitOnLoad = false; // shown before the query form was there
};

// The portal window for one key: returns true when the user completed the query and the rebuilt
// XML was written to `file` (empty: the data folder's <key>-nfe.xml). Uses the window prepared in
// advance, or makes one (the first use: nothing prepares one at start-up, so the program starts
// without the browser and without reaching the portal), and prepares the next one when it closes,
// kept for the rest of the run by the owner's outermost window.
bool BaixaXmlPeloPortal(QWidget *owner, const QString &chave, const QString &file);

// Whether the portal window accepts a server certificate its browser refused (portal/trusted_cert):
// only for an unknown issuer, only on the portal host, only when the server's own certificate (the
// chain's first) is one of the file's, within its dates and naming the host. A chain that merely holds
// a certificate of the file, a name or date error, or any other error is refused.
bool portalCertificateAccepted(QWebEngineCertificateError::Type type, const QList<QSslCertificate> &chain, const QUrl &url,
                               const retrieval::PortalAddress &address, const QDateTime &now);

// False as root unless QTWEBENGINE_DISABLE_SANDBOX is set (Chromium's sandbox cannot run as root).
bool portalBrowserUsable();

// Creates the hidden portal window now (shown and hidden at once, so the query page is already
// loaded when it is needed). Does nothing when one is ready. Called after each use, never at start.
void preparePortalWindow(QWidget *owner);
// The window prepared, which BaixaXmlPeloPortal will show next (tests drive it through this).
TfrmDownloadXMLNFE *preparedPortalWindow();

} // namespace kesta::ui
