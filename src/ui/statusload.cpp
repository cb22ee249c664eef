/*
 * A frameless, non-modal status panel: Open centres it on its owner and shows it, SetCaption
 * changes the text, and SetMaxProgress and ProgressStepIt drive a progress bar that stays hidden
 * until given a maximum and hides itself once full. Each change runs pending events except user
 * input, so the panel repaints during long work on the same thread while clicks and keys wait.
 */
#include "ui/statusload.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace kesta::ui {

TfrmStatusLoad::TfrmStatusLoad(QWidget *owner)
    : QDialog(owner, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("frmStatusLoad"));
    setModal(false);
    setFixedSize(420, 120);
    // Dark grey frame around a light grey panel.
    setStyleSheet(QStringLiteral("QDialog#frmStatusLoad { background: rgb(114,114,114); }"
                                 "QFrame#pnlStatus { background: rgb(200,200,200); }"
                                 "QProgressBar { background: rgb(240,240,240); border: none; }"
                                 "QProgressBar::chunk { background: silver; }"));
    auto *outer = new QVBoxLayout(this);
    // The 3-pixel margin lets the dark grey dialog background show as a frame around the light
    // panel.
    outer->setContentsMargins(3, 3, 3, 3);
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("pnlStatus"));
    outer->addWidget(panel);

    auto *layout = new QVBoxLayout(panel);
    auto *row = new QHBoxLayout;
    auto *picture = new QLabel(panel);
    picture->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(40, 40));
    row->addWidget(picture);
    lblStatus = new QLabel(QStringLiteral("Aguarde.."), panel);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setAlignment(Qt::AlignCenter);
    lblStatus->setWordWrap(true);
    QFont f = lblStatus->font();
    f.setBold(true);
    lblStatus->setFont(f);
    row->addWidget(lblStatus, 1);
    layout->addLayout(row, 1);
    ProgressBar1 = new QProgressBar(panel);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setFixedHeight(8);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->hide();
    layout->addWidget(ProgressBar1);
}

void TfrmStatusLoad::Open(const QString &text)
{
    ProgressBar1->hide();
    if (parentWidget()) {
        const QRect r = parentWidget()->frameGeometry();
        // Centres on the owner's frame, title bar included; without an owner the window keeps its
        // position.
        move(r.center() - rect().center());
    }
    show();
    raise();
    // The text is set after showing, so the processEvents inside SetCaption paints the panel with
    // it.
    SetCaption(text);
}

void TfrmStatusLoad::SetCaption(const QString &text)
{
    lblStatus->setText(text);
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

QString TfrmStatusLoad::caption() const
{
    return lblStatus->text();
}

void TfrmStatusLoad::SetMaxProgress(int max)
{
    ProgressBar1->setRange(0, max);
    ProgressBar1->setValue(0);
    ProgressBar1->show();
}

void TfrmStatusLoad::ProgressStepIt()
{
    ProgressBar1->setValue(ProgressBar1->value() + 1);
    // Hides once full: after SetMaxProgress(3), the third step hides the bar.
    if (ProgressBar1->value() >= ProgressBar1->maximum())
        ProgressBar1->hide();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace kesta::ui
