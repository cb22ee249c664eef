#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QTimer;

namespace kesta::ui {

// `TKESTACON_SOBRE`: the start window. In start-up mode (`Splash`) it has no border, runs `Conectar`,
// fills its progress bar and closes itself after two seconds; it closes with Accepted when start-up
// may go on (its tag is 0) and Rejected otherwise.
class TKESTACON_SOBRE : public QDialog
{
    Q_OBJECT
public:
    explicit TKESTACON_SOBRE(QWidget *parent = nullptr);
    ~TKESTACON_SOBRE() override;

    bool Splash = false;

    // Start-up mode: no border and no border icons. Sets `Splash`.
    void setSplash(bool splash);

    // Writes the start-up steps into the status line; true when start-up may go on.
    bool Conectar();

    int tag() const { return m_tag; }

    // Shows the window modally and waits until it closes; its result (Accepted or Rejected). Unlike
    // exec() this also returns when the window closes while it is still being shown.
    int runModal();
    // Time the window stays open in start-up mode (2000 ms; KESTA_SPLASH_MS changes it for benchmarks).
    int closingInterval() const;

    QLabel *lbSistema = nullptr;
    QLabel *lbVersao = nullptr;
    QLabel *lbStatus2 = nullptr;
    QProgressBar *progressBar = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

public slots:
    void reject() override;

private:
    void onActivated();

    QTimer *m_progressTimer = nullptr;
    QTimer *m_closeTimer = nullptr;
    int m_tag = 0;
    bool m_activated = false;
};

} // namespace kesta::ui
