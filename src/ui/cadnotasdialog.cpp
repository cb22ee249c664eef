/*
 * A modal editor over the current row of the data module's cdsNota. The constructor reads every
 * field once into grey read-only boxes and disabled radio groups; only the delivery and accounting
 * date edits stay live. Salvar checks those two dates, questions implausible ones, writes them
 * with setField and posts. reject cancels an Edit state before closing. Because the fields are
 * read only at construction, later changes to the record do not reach the boxes.
 */
#include "ui/cadnotasdialog.h"

#include "ui/messagebox.h"
#include "ui/notefilterpanel.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/formats.h"
#include "database/dmnota.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

QLineEdit *readOnlyBox(QWidget *parent, const char *name, const QString &text)
{
    auto *e = new QLineEdit(text, parent);
    e->setObjectName(QLatin1String(name));
    e->setReadOnly(true);
    // ClickFocus keeps the boxes out of the Tab chain, so Tab and the Enter handling in
    // keyPressEvent step only between the date edits and the buttons.
    e->setFocusPolicy(Qt::ClickFocus);
    QPalette p = e->palette();
    p.setColor(QPalette::Text, Qt::gray);
    e->setPalette(p);
    return e;
}

QString cpfCnpjText(const QVariant &v)
{
    // A null column shows an empty box; otherwise the stored digits are punctuated by CpfCnpj.
    return v.isNull() ? QString() : CpfCnpj::fromStored(v.toString()).formatted();
}

// A read-only radio group showing which item a coded column holds.
QGroupBox *codeGroup(QWidget *parent, const char *name, const QString &title, const QStringList &items, int checked)
{
    auto *g = new QGroupBox(title, parent);
    g->setObjectName(QLatin1String(name));
    auto *l = new QVBoxLayout(g);
    l->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        auto *b = new QRadioButton(items[i], g);
        // A checked index of -1, or one past the list, leaves every button unchecked; that is how
        // null or unknown codes show.
        b->setChecked(i == checked);
        // Disabled buttons cannot be toggled, so the group only displays the code.
        b->setEnabled(false);
        l->addWidget(b);
    }
    return g;
}

} // namespace

TKESTA_CAD_NOTAS::TKESTA_CAD_NOTAS(db::DmNota &dm, QWidget *parent)
    : QDialog(parent)
    , m_dm(dm)
{
    setObjectName(QStringLiteral("KESTA_CAD_NOTAS"));
    setWindowTitle(QStringLiteral("Cadastro de Nota"));
    setModal(true);
    db::DataSet &nota = dm.cdsNota;

    auto *emitente = new QGroupBox(QStringLiteral("Emitente"), this);
    auto *fe = new QFormLayout(emitente);
    fe->addRow(QStringLiteral("Cpf/Cnpj"), readOnlyBox(emitente, "edCPFCNPJ", cpfCnpjText(nota.field(QStringLiteral("CPFCNPJ")))));
    fe->addRow(QStringLiteral("Nome"), readOnlyBox(emitente, "edRAZAO_SOCIAL", nota.field(QStringLiteral("RAZAO_SOCIAL")).toString()));
    fe->addRow(QStringLiteral("Inscrição Estadual"), readOnlyBox(emitente, "edIE", nota.field(QStringLiteral("IE")).toString()));

    auto *destinatario = new QGroupBox(QStringLiteral("Destinatário"), this);
    auto *fd = new QFormLayout(destinatario);
    const QVariant cliente = nota.field(QStringLiteral("CPFCNPJ_CLIENTE"));
    fd->addRow(QStringLiteral("Cpf/Cnpj"), readOnlyBox(destinatario, "edCPFCNPJ_CLIENTE", cpfCnpjText(cliente)));
    // `Valida_Destinatario`: empty when the recipient is not registered.
    fd->addRow(QStringLiteral("Nome"), readOnlyBox(destinatario, "edNomeDestinatario", cliente.isNull() ? QString() : dm.Valida_Destinatario(CpfCnpj::fromStored(cliente.toString()))));

    auto *dados = new QGroupBox(QStringLiteral("Dados"), this);
    auto *fdd = new QFormLayout(dados);
    fdd->addRow(QStringLiteral("Data Emissão"), readOnlyBox(dados, "edDATA_EMISSAO", formats::dateTime(nota.field(QStringLiteral("DATA_EMISSAO")).toDateTime())));
    fdd->addRow(QStringLiteral("Data Recebimento"),
                readOnlyBox(dados, "edDATA_RECEBIMENTO", formats::dateTime(nota.field(QStringLiteral("DATA_RECEBIMENTO")).toDateTime())));
    m_entrega = new MaskedDateEdit(dados);
    m_entrega->setObjectName(QStringLiteral("edDATA_ENTREGA"));
    m_entrega->setDate(nota.field(QStringLiteral("DATA_ENTREGA")).toDate());
    m_contabilizacao = new MaskedDateEdit(dados);
    m_contabilizacao->setObjectName(QStringLiteral("edDATA_CONTABILIZACAO"));
    m_contabilizacao->setDate(nota.field(QStringLiteral("DATA_CONTABILIZACAO")).toDate());
    fdd->addRow(QStringLiteral("Data Entrega"), m_entrega);
    fdd->addRow(QStringLiteral("Data Contabilização"), m_contabilizacao);
    const QVariant valor = nota.field(QStringLiteral("VALOR"));
    fdd->addRow(QStringLiteral("Valor"), readOnlyBox(dados, "edVALOR", valor.isNull() ? QString() : formats::decimal(valor.value<Decimal>())));
    auto *chave = readOnlyBox(dados, "edCHAVE", nota.field(QStringLiteral("CHAVE")).toString());
    // Sized to 46 digit widths so the whole access key shows without scrolling.
    chave->setMinimumWidth(chave->fontMetrics().horizontalAdvance(QString(46, QLatin1Char('0'))));
    fdd->addRow(QStringLiteral("Chave de Acesso"), chave);

    auto *controle = new QGroupBox(QStringLiteral("Controle"), this);
    auto *fc = new QHBoxLayout(controle);
    // Trimmed first, so a code padded with spaces still matches.
    const QString tipoImp = nota.field(QStringLiteral("TIPO_IMPORTACAO")).toString().trimmed();
    // "S" checks "Resumo SEFAZ" and "X" checks "XML"; any other code checks neither.
    fc->addWidget(codeGroup(controle, "rgTIPO_IMPORTACAO", QStringLiteral("Como foi a 1ª Importação"), {QStringLiteral("Resumo SEFAZ"), QStringLiteral("XML")},
                            tipoImp == QLatin1String("S") ? 0 : tipoImp == QLatin1String("X") ? 1 : -1));
    // Stored as 1 to 4; minus one gives the item index. For example, 3 checks "3. Registro de
    // Operação não Realizada", and null gives -1, which checks none.
    const QVariant tipoMan = nota.field(QStringLiteral("TIPO_MANIFESTACAO"));
    fc->addWidget(codeGroup(controle, "rgTIPO_MANIFESTACAO", QStringLiteral("Tipo de Manifestação da Nota"),
                            {QStringLiteral("1. Ciência da Emissão"), QStringLiteral("2. Confirmação da Operação"),
                             QStringLiteral("3. Registro de Operação não Realizada"), QStringLiteral("4. Desconhecimento da Operação")},
                            tipoMan.isNull() ? -1 : tipoMan.toInt() - 1));
    // indexOf maps "M", "S" and "A" to items 0 to 2, and any other value, empty included, to -1.
    const QString download = nota.field(QStringLiteral("DOWNLOAD_XML")).toString().trimmed();
    fc->addWidget(codeGroup(controle, "rgDOWNLOAD_XML", QStringLiteral("Como foi importado o XML"),
                            {QStringLiteral("XML Manifestado"), QStringLiteral("Site SEFAZ"), QStringLiteral("Arquivo Local")},
                            QStringList{QStringLiteral("M"), QStringLiteral("S"), QStringLiteral("A")}.indexOf(download)));
    auto *manif = new QFormLayout;
    manif->addRow(QStringLiteral("Data Manifestação"), readOnlyBox(controle, "edDATA_MANIFESTACAO", formats::date(nota.field(QStringLiteral("DATA_MANIFESTACAO")).toDate())));
    fc->addLayout(manif);

    auto *salvar = new QPushButton(QStringLiteral("F5 - Salvar"), this);
    salvar->setObjectName(QStringLiteral("btnSalvar"));
    auto *cancelar = new QPushButton(QStringLiteral("Esc - Cancelar"), this);
    cancelar->setObjectName(QStringLiteral("btnCancelar"));
    // With auto-default off, Enter on a focused button is not taken by the button; it reaches
    // keyPressEvent, which moves focus on.
    for (QPushButton *b : {salvar, cancelar})
        b->setAutoDefault(false);
    connect(salvar, &QPushButton::clicked, this, &TKESTA_CAD_NOTAS::Salvar);
    // Goes through the overridden reject, so pending edits are discarded.
    connect(cancelar, &QPushButton::clicked, this, &TKESTA_CAD_NOTAS::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(salvar);
    buttons->addWidget(cancelar);

    auto *top = new QHBoxLayout;
    top->addWidget(emitente);
    top->addWidget(destinatario);
    auto *root = new QVBoxLayout(this);
    root->addLayout(top);
    root->addWidget(dados);
    root->addWidget(controle);
    root->addLayout(buttons);
}

// Handles delivery, then accounting: each date is checked, possibly confirmed, and written with
// setField before the next. Every early return skips post and leaves the record as it is, so a
// delivery date already written stays in it when the accounting date stops the save.
void TKESTA_CAD_NOTAS::Salvar()
{
    db::DataSet &nota = m_dm.cdsNota;
    struct Box
    {
        MaskedDateEdit *edit;
        const char *field;
        QString name;
    };
    // Emission is a date-time and only its day is compared, so a delivery on the day of emission
    // is not "anterior".
    const QDate emissao = nota.field(QStringLiteral("DATA_EMISSAO")).toDateTime().date();
    const QDate today = Clock::instance().today();
    for (const Box &b : {Box{m_entrega, "DATA_ENTREGA", QStringLiteral("A data de entrega")},
                         Box{m_contabilizacao, "DATA_CONTABILIZACAO", QStringLiteral("A data de contabilização")}}) {
        // An empty mask leaves value null, which clears the column.
        QVariant value;
        if (!b.edit->isEmptyMask()) {
            const QDate d = b.edit->date();
            if (!d.isValid()) {
                // The field refuses the text; the record stays in edit state.
                MessageBox::critical(this, windowTitle(), QStringLiteral("'%1' não é uma data válida").arg(b.edit->maskedText()));
                b.edit->setFocus();
                return;
            }
            // A date before the note existed, or one that has not come yet, is most likely mistyped:
            // asked once when it is typed (a date kept from before is not asked about again).
            const bool changed = nota.field(QLatin1String(b.field)).toDate() != d;
            QString doubt;
            // Only one doubt is raised: a date before emission is reported as such even if it is
            // also after today. An invalid emission date skips the first test only.
            if (changed && emissao.isValid() && d < emissao)
                doubt = QStringLiteral("%1 (%2) é anterior à emissão da nota (%3).").arg(b.name, formats::date(d), formats::date(emissao));
            else if (changed && d > today)
                doubt = QStringLiteral("%1 (%2) ainda não chegou (hoje é %3).").arg(b.name, formats::date(d), formats::date(today));
            // Anything but Yes, closing the question included, refocuses the edit and returns
            // without writing this date.
            if (!doubt.isEmpty()
                && MessageBox::question(this, windowTitle(), doubt + QStringLiteral("\nGravar assim mesmo?"), QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No)
                    != QMessageBox::Yes) {
                b.edit->setFocus();
                return;
            }
            value = d;
        }
        // A refused value is shown and nothing is posted.
        const Status s = nota.setField(QLatin1String(b.field), value);
        if (!s) {
            MessageBox::critical(this, windowTitle(), s.error().fullText());
            return;
        }
    }
    // The record is written only here; if posting fails the dialog stays open to correct or
    // cancel.
    const Status posted = nota.post();
    if (!posted) {
        MessageBox::critical(this, windowTitle(), posted.error().fullText());
        return;
    }
    // accept does not pass through reject, so the posted record is not cancelled.
    accept();
}

void TKESTA_CAD_NOTAS::reject()
{
    // Any state other than Edit is left untouched.
    if (m_dm.cdsNota.state() == db::DataSet::State::Edit)
        m_dm.cdsNota.cancel();
    QDialog::reject();
}

void TKESTA_CAD_NOTAS::keyPressEvent(QKeyEvent *event)
{
    // F5 saves from whichever child has focus, the same as the button.
    if (event->key() == Qt::Key_F5) {
        Salvar();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter and Return only move focus, never close or save. Esc falls through to QDialog,
        // which calls the overridden reject.
        focusNextChild();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace kesta::ui
