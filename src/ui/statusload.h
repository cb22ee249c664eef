#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace kesta::ui {

// `TfrmStatusLoad`: the program-wide status panel shown in front of the main window while long work
// runs on the user-interface thread. Not modal; each text change lets pending events run so the
// panel is painted at once.
class TfrmStatusLoad : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmStatusLoad(QWidget *owner = nullptr);

    void Open(const QString &text);
    void SetCaption(const QString &text);
    void SetMaxProgress(int max);
    void ProgressStepIt();

    QString caption() const;
    QProgressBar *progressBar() const { return ProgressBar1; }

private:
    QLabel *lblStatus = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
};

} // namespace kesta::ui
