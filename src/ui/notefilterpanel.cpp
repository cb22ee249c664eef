/*
 * Builds the filter box above a notes list and turns its widgets into a NoteFilter. The
 * constructor lays out text boxes, editable name combos, three date ranges and radio groups, and
 * wires every user edit to one changed() signal; fill() then reads all widgets into a filter in
 * one pass. The m_quiet flag is the shared state that keeps programmatic changes (clearAll,
 * fillNames) from emitting changed(), so the owner refilters only on real user edits. The deadline
 * checkbox and spin box and the "imported now" label exist only in the Notas layout and stay null
 * otherwise, so every use of them is guarded.
 */
#include "ui/notefilterpanel.h"

#include "browsing/deadline.h"
#include "common/clock.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QSpinBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace kesta::ui {

using browsing::NoteFilter;

namespace {
// First item of a name combo when it has names; choosing it empties the box, which means no name
// filter.
const QString kTodos = QStringLiteral("<<Todos>>");
}

MaskedDateEdit::MaskedDateEdit(QWidget *parent) : QLineEdit(parent)
{
    // Digits only, with '_' as the blank character, so an untouched box displays only underscores
    // and slashes.
    setInputMask(QStringLiteral("99/99/9999;_"));
    // Sized to a sample one digit wider than the mask, plus 16 pixels for the frame.
    setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00/00/00000")) + 16);
}

QString MaskedDateEdit::maskedText() const
{
    // displayText keeps the mask's blanks and slashes, unlike text(), so partial input keeps its
    // positions.
    QString t = displayText();
    t.replace(QLatin1Char('_'), QLatin1Char(' '));
    return t;
}

bool MaskedDateEdit::isEmptyMask() const
{
    // Blanks become spaces first, so an untouched box matches NoteFilter's empty mask string.
    return maskedText() == NoteFilter::emptyDateMask();
}

void MaskedDateEdit::setDate(const QDate &d)
{
    // The digits go in without slashes because the mask inserts its own separators; an invalid
    // date gives empty text, leaving the mask blank.
    setText(d.isValid() ? d.toString(QStringLiteral("ddMMyyyy")) : QString());
}

QDate MaskedDateEdit::date() const
{
    const QString t = maskedText();
    // Partial input, with spaces in place of digits, does not parse and yields an invalid QDate.
    const QDate d = QDate::fromString(t, QStringLiteral("dd/MM/yyyy"));
    return d;
}

NoteFilterPanel::NoteFilterPanel(NoteFilter::Layout layout, QWidget *parent)
    : QGroupBox(QStringLiteral("Filtros"), parent)
    , m_layout(layout)
{
    setObjectName(QStringLiteral("gbFiltros"));
    // Notas adds the deadline controls and the "imported now" label and changes two captions.
    const bool notas = layout == NoteFilter::Layout::Notas;

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);

    // Issuer and recipient boxes.
    const auto label = [this](const QString &text, QWidget *buddy) {
        auto *l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
    edFCpfCnpj = new QLineEdit(this);
    edFCpfCnpj->setObjectName(QStringLiteral("edFCpfCnpj"));
    // Accepts digits, letters, '.', '/' and '-', and the empty text, so a formatted CPF/CNPJ can
    // be typed in part.
    edFCpfCnpj->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Za-z./-]*")), edFCpfCnpj));
    edFCpfCnpj->setMaximumWidth(130);
    edFRAZAO_SOCIAL = new QComboBox(this);
    edFRAZAO_SOCIAL->setObjectName(QStringLiteral("edFRAZAO_SOCIAL"));
    edFRAZAO_SOCIAL->setEditable(true);
    // No completer and NoInsert: typed text stays a plain filter string and is never added to the
    // list.
    edFRAZAO_SOCIAL->setCompleter(nullptr);
    edFRAZAO_SOCIAL->setInsertPolicy(QComboBox::NoInsert);
    edFRAZAO_SOCIAL->setMinimumWidth(260);
    edFRAZAO_SOCIAL->setMaxVisibleItems(20);

    auto *issuerBox = new QWidget(this);
    auto *emitL = new QGridLayout(issuerBox);
    emitL->setContentsMargins(0, 0, 0, 0);
    emitL->setVerticalSpacing(1);
    emitL->addWidget(label(QStringLiteral("Cpf/Cnpj Emit."), edFCpfCnpj), 0, 0);
    emitL->addWidget(label(QStringLiteral("Emitente"), edFRAZAO_SOCIAL), 0, 1);
    emitL->addWidget(edFCpfCnpj, 1, 0);
    emitL->addWidget(edFRAZAO_SOCIAL, 1, 1);

    pnlDestinatario = new QWidget(this);
    pnlDestinatario->setObjectName(QStringLiteral("pnlDestinatario"));
    edFCPFCNPJ_CLIENTE = new QLineEdit(pnlDestinatario);
    edFCPFCNPJ_CLIENTE->setObjectName(QStringLiteral("edFCPFCNPJ_CLIENTE"));
    edFCPFCNPJ_CLIENTE->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Za-z./-]*")), edFCPFCNPJ_CLIENTE));
    edFCPFCNPJ_CLIENTE->setMaximumWidth(130);
    edFNOME_CLIENTE = new QComboBox(pnlDestinatario);
    edFNOME_CLIENTE->setObjectName(QStringLiteral("edFNOME_CLIENTE"));
    edFNOME_CLIENTE->setEditable(true);
    edFNOME_CLIENTE->setCompleter(nullptr);
    edFNOME_CLIENTE->setInsertPolicy(QComboBox::NoInsert);
    edFNOME_CLIENTE->setMinimumWidth(260);
    auto *destL = new QGridLayout(pnlDestinatario);
    destL->setContentsMargins(0, 0, 0, 0);
    destL->setVerticalSpacing(1);
    destL->addWidget(label(QStringLiteral("Cpf/Cnpj Dest."), edFCPFCNPJ_CLIENTE), 0, 0);
    destL->addWidget(label(QStringLiteral("Destinatário"), edFNOME_CLIENTE), 0, 1);
    destL->addWidget(edFCPFCNPJ_CLIENTE, 1, 0);
    destL->addWidget(edFNOME_CLIENTE, 1, 1);

    // Date ranges.
    const auto dateGroup = [this](const char *name, const QString &title, MaskedDateEdit **ini, const char *iniName, MaskedDateEdit **fim,
                                  const char *fimName) {
        auto *g = new QGroupBox(title, this);
        g->setObjectName(QLatin1String(name));
        auto *l = new QGridLayout(g);
        l->setContentsMargins(4, 2, 4, 2);
        l->setVerticalSpacing(1);
        *ini = new MaskedDateEdit(g);
        (*ini)->setObjectName(QLatin1String(iniName));
        *fim = new MaskedDateEdit(g);
        (*fim)->setObjectName(QLatin1String(fimName));
        l->addWidget(new QLabel(QStringLiteral("De"), g), 0, 0);
        l->addWidget(new QLabel(QStringLiteral("Até"), g), 0, 1);
        l->addWidget(*ini, 1, 0);
        l->addWidget(*fim, 1, 1);
        return g;
    };
    gbEmissao = dateGroup("gbEmissao", QStringLiteral("Dt. Emissão"), &edFEmissao, "edFEmissao", &edFEmissaoFIM, "edFEmissaoFIM");
    gbEntrega = dateGroup("gbEntrega", QStringLiteral("Dt. Entrega"), &edFEntregaINI, "edFEntregaINI", &edFEntregaFIM, "edFEntregaFIM");
    gbContabilizacao = dateGroup("gbContabilizacao", QStringLiteral("Dt. Contabilização"), &edFContabilizacaoINI, "edFContabilizacaoINI",
                                 &edFContabilizacaoFIM, "edFContabilizacaoFIM");

    // Radio groups, each on its last item.
    rgXML = radioGroup("rgXML", QStringLiteral("XML da Nota"), {QStringLiteral("Nota sem XML"), QStringLiteral("Nota com XML"), QStringLiteral("Todos")});
    // Only the first caption differs between layouts; the index of each item, which fill() relies
    // on, is the same in both.
    rgTipoImportacao = radioGroup("rgTipoImportacao", QStringLiteral("Como foi a 1ª Importação"),
                                  {notas ? QStringLiteral("Resumo SEFAZ") : QStringLiteral("SEFAZ"), QStringLiteral("XML"), QStringLiteral("Todos")});
    rgManifestado = radioGroup("rgManifestado", QStringLiteral("Nota Manifestada pelo Kesta"), {QStringLiteral("Sim"), QStringLiteral("Não"), QStringLiteral("Todos")});
    rgTipoManifestacao = radioGroup("rgTipoManifestacao", QStringLiteral("Tipo de Manifestação da Nota"),
                                    {QStringLiteral("1. Ciência da Emissão"), QStringLiteral("2. Confirmação da Operação"),
                                     QStringLiteral("3. Registro de Operação não Realizada"), QStringLiteral("4. Desconhecimento da Operação"),
                                     QStringLiteral("5. Não Manifestada"), QStringLiteral("Todos")});
    rgDownloadXML = radioGroup("rgDownloadXML", QStringLiteral("Como foi importado o XML"),
                               {QStringLiteral("XML Manifestado"), QStringLiteral("Site SEFAZ"), QStringLiteral("Arquivo Local"), QStringLiteral("Todos")});

    btnLimparFiltros = new QPushButton(notas ? QStringLiteral("Exibir Todas") : QStringLiteral("Limpar Filtros"), this);
    btnLimparFiltros->setObjectName(QStringLiteral("btnLimparFiltros"));
    if (notas) {
        QFont f = btnLimparFiltros->font();
        f.setBold(true);
        btnLimparFiltros->setFont(f);
        btnLimparFiltros->setToolTip(QStringLiteral("Remover os Filtros"));
        lbNotasAgora = new QLabel(QStringLiteral("Exibindo apenas as notas \nque foram importadas agora"), this);
        lbNotasAgora->setObjectName(QStringLiteral("lbNotasAgora"));
        lbNotasAgora->setStyleSheet(QStringLiteral("color: red;"));
        lbNotasAgora->hide();
        cbPrazo = new QCheckBox(QStringLiteral("a manifestar em até"), this);
        cbPrazo->setObjectName(QStringLiteral("cbPrazo"));
        edPrazo = new QSpinBox(this);
        edPrazo->setObjectName(QStringLiteral("edPrazo"));
        // The spin range runs from 0 up to the conclusive-event limit and starts at the ciência
        // limit.
        edPrazo->setRange(0, browsing::kConclusiveDays);
        edPrazo->setValue(browsing::kCienciaDays);
        edPrazo->setSuffix(QStringLiteral(" dias"));
        connect(cbPrazo, &QCheckBox::toggled, this, [this] {
            if (!m_quiet)
                emit changed();
        });
        // A new day count changes the filter only while the box is ticked, since fill() passes -1
        // otherwise.
        connect(edPrazo, &QSpinBox::valueChanged, this, [this] {
            if (!m_quiet && cbPrazo->isChecked())
                emit changed();
        });
    }

    // Layout: boxes and dates on the left, radio groups to the right.
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    left->addWidget(issuerBox);
    left->addWidget(pnlDestinatario);
    auto *dates = new QHBoxLayout;
    dates->addWidget(gbEmissao);
    dates->addWidget(gbEntrega);
    dates->addWidget(gbContabilizacao);
    dates->addStretch();
    left->addLayout(dates);
    // The left column spans both rows, and column 0 takes all spare width.
    grid->addLayout(left, 0, 0, 2, 1);
    auto *radiosTop = new QHBoxLayout;
    radiosTop->addWidget(rgXML);
    radiosTop->addWidget(rgTipoImportacao);
    radiosTop->addWidget(rgManifestado);
    radiosTop->addWidget(rgDownloadXML);
    grid->addLayout(radiosTop, 0, 1);
    auto *radiosBottom = new QHBoxLayout;
    radiosBottom->addWidget(rgTipoManifestacao, 1);
    auto *buttons = new QVBoxLayout;
    buttons->addWidget(btnLimparFiltros);
    if (lbNotasAgora)
        buttons->addWidget(lbNotasAgora);
    if (cbPrazo) {
        auto *prazo = new QHBoxLayout;
        prazo->addWidget(cbPrazo);
        prazo->addWidget(edPrazo);
        buttons->addLayout(prazo);
    }
    buttons->addStretch();
    radiosBottom->addLayout(buttons);
    grid->addLayout(radiosBottom, 1, 1);
    grid->setColumnStretch(0, 1);

    // Live refiltering.
    const auto changedNow = [this] {
        if (!m_quiet)
            emit changed();
    };
    // textEdited fires only for user typing, not for setText or clear, so programmatic changes do
    // not refilter here.
    for (QLineEdit *e : {edFCpfCnpj, edFCPFCNPJ_CLIENTE})
        connect(e, &QLineEdit::textEdited, this, changedNow);
    for (MaskedDateEdit *e : {edFEmissao, edFEmissaoFIM, edFEntregaINI, edFEntregaFIM, edFContabilizacaoINI, edFContabilizacaoFIM})
        connect(e, &QLineEdit::textEdited, this, changedNow);
    for (QComboBox *c : {edFRAZAO_SOCIAL, edFNOME_CLIENTE}) {
        connect(c->lineEdit(), &QLineEdit::textEdited, this, changedNow);
        // activated fires only when the user picks an item from the list.
        connect(c, &QComboBox::activated, this, [this, c] { onComboChosen(c); });
    }
    // Clearing is left to the owner, which resets the panel and reloads the list.
    connect(btnLimparFiltros, &QPushButton::clicked, this, &NoteFilterPanel::clearRequested);
}

QGroupBox *NoteFilterPanel::radioGroup(const char *name, const QString &title, const QStringList &items)
{
    auto *g = new QGroupBox(title, this);
    g->setObjectName(QLatin1String(name));
    auto *l = new QVBoxLayout(g);
    l->setContentsMargins(4, 2, 4, 2);
    l->setSpacing(0);
    auto *bg = new QButtonGroup(g);
    // Each button's id is its item index, which fill() casts straight to the filter enums; the
    // enum order must match the item order.
    for (int i = 0; i < items.size(); ++i) {
        auto *b = new QRadioButton(items[i], g);
        b->setObjectName(QLatin1String(name) + QStringLiteral("_%1").arg(i));
        bg->addButton(b, i);
        l->addWidget(b);
    }
    bg->button(int(items.size()) - 1)->setChecked(true);
    // idClicked comes only from user clicks; setChecked in setItemIndex does not trigger it.
    connect(bg, &QButtonGroup::idClicked, this, [this] {
        if (!m_quiet)
            emit changed();
    });
    return g;
}

int NoteFilterPanel::itemIndex(QGroupBox *group)
{
    auto *bg = group->findChild<QButtonGroup *>();
    // checkedId is -1 when no button is checked; -1 is also returned when the box holds no button
    // group.
    return bg ? bg->checkedId() : -1;
}

void NoteFilterPanel::setItemIndex(QGroupBox *group, int item)
{
    if (auto *bg = group->findChild<QButtonGroup *>()) {
        // An out-of-range item finds no button and is ignored.
        if (QAbstractButton *b = bg->button(item))
            b->setChecked(true);
    }
}

void NoteFilterPanel::onComboChosen(QComboBox *box)
{
    if (box->currentText() == kTodos)
        box->setEditText(QString());
    if (!m_quiet)
        emit changed();
}

void NoteFilterPanel::fillNames(QComboBox *box, const QStringList &names)
{
    // m_quiet is saved and put back rather than reset to false, so a call made while already quiet
    // stays quiet.
    const bool quiet = m_quiet;
    m_quiet = true;
    const QString text = box->currentText();
    // clear() drops the typed text as well; it is read first and restored afterwards, so a name
    // the user has typed survives the refill.
    box->clear();
    if (!names.isEmpty())
        box->addItem(kTodos);
    box->addItems(names);
    box->setEditText(text);
    m_quiet = quiet;
}

void NoteFilterPanel::setIssuerNames(const QStringList &names)
{
    fillNames(edFRAZAO_SOCIAL, names);
}

void NoteFilterPanel::setRecipientNames(const QStringList &names)
{
    fillNames(edFNOME_CLIENTE, names);
}

void NoteFilterPanel::fill(NoteFilter &f) const
{
    // Every group defaults to its last item, so all pass when the user has touched nothing.
    f.setXml(NoteFilter::Xml(itemIndex(rgXML)));
    f.setTipoImportacao(NoteFilter::TipoImportacao(itemIndex(rgTipoImportacao)));
    f.setManifestado(NoteFilter::Manifestado(itemIndex(rgManifestado)));
    f.setTipoManifestacao(NoteFilter::TipoManifestacao(itemIndex(rgTipoManifestacao)));
    f.setDownloadXml(NoteFilter::DownloadXml(itemIndex(rgDownloadXML)));
    f.setText(NoteFilter::Text::CpfCnpj, edFCpfCnpj->text());
    // currentText of an editable combo is its edit text, so a partly typed name is used as typed.
    f.setText(NoteFilter::Text::RazaoSocial, edFRAZAO_SOCIAL->currentText());
    f.setText(NoteFilter::Text::CpfCnpjCliente, edFCPFCNPJ_CLIENTE->text());
    f.setText(NoteFilter::Text::NomeCliente, edFNOME_CLIENTE->currentText());
    // The masked text, blanks as spaces, is handed over; NoteFilter judges whether it is empty,
    // partial or a date.
    f.setDate(NoteFilter::DateBox::EmissaoIni, edFEmissao->maskedText());
    f.setDate(NoteFilter::DateBox::EmissaoFim, edFEmissaoFIM->maskedText());
    f.setDate(NoteFilter::DateBox::EntregaIni, edFEntregaINI->maskedText());
    f.setDate(NoteFilter::DateBox::EntregaFim, edFEntregaFIM->maskedText());
    f.setDate(NoteFilter::DateBox::ContabilizacaoIni, edFContabilizacaoINI->maskedText());
    f.setDate(NoteFilter::DateBox::ContabilizacaoFim, edFContabilizacaoFIM->maskedText());
    // Only the Notas layout has the deadline box: unticked gives -1 days, ticked gives the spin
    // value counted from Clock's today.
    if (cbPrazo)
        f.setPrazo(cbPrazo->isChecked() ? edPrazo->value() : -1, Clock::instance().today());
}

void NoteFilterPanel::clearAll()
{
    const bool quiet = m_quiet;
    // Quiet while resetting, since unticking cbPrazo emits toggled and would otherwise start a
    // refilter for each reset.
    m_quiet = true;
    edFCpfCnpj->clear();
    edFRAZAO_SOCIAL->setEditText(QString());
    edFCPFCNPJ_CLIENTE->clear();
    edFNOME_CLIENTE->setEditText(QString());
    for (MaskedDateEdit *e : {edFEmissao, edFEmissaoFIM, edFEntregaINI, edFEntregaFIM, edFContabilizacaoINI, edFContabilizacaoFIM})
        e->clearDate();
    setItemIndex(rgXML, int(NoteFilter::Xml::Todos));
    setItemIndex(rgTipoImportacao, int(NoteFilter::TipoImportacao::Todos));
    setItemIndex(rgManifestado, int(NoteFilter::Manifestado::Todos));
    setItemIndex(rgTipoManifestacao, int(NoteFilter::TipoManifestacao::Todos));
    setItemIndex(rgDownloadXML, int(NoteFilter::DownloadXml::Todos));
    if (cbPrazo)
        cbPrazo->setChecked(false);
    m_quiet = quiet;
}

QWidget *NoteFilterPanel::boxForField(const QString &field) const
{
    // Matches the whole object name, ignoring case: field "razao_social" finds edFRAZAO_SOCIAL,
    // and "Emissao" finds edFEmissao but not edFEmissaoFIM.
    const QString wanted = QStringLiteral("edF") + field;
    for (QWidget *w : std::initializer_list<QWidget *>{edFCpfCnpj, edFRAZAO_SOCIAL, edFCPFCNPJ_CLIENTE, edFNOME_CLIENTE, edFEmissao, edFEmissaoFIM,
                                                        edFEntregaINI, edFEntregaFIM, edFContabilizacaoINI, edFContabilizacaoFIM}) {
        if (w->objectName().compare(wanted, Qt::CaseInsensitive) == 0)
            return w;
    }
    // Radio groups and unknown fields are not searched and give nullptr.
    return nullptr;
}

void NoteFilterPanel::typeInto(QWidget *box, const QString &text)
{
    if (auto *e = qobject_cast<QLineEdit *>(box)) {
        // setText does not emit textEdited, so changed() is emitted explicitly once below.
        e->setText(text);
    } else if (auto *c = qobject_cast<QComboBox *>(box)) {
        c->setEditText(text);
    } else {
        // Any other widget, or nullptr, is left alone without a signal.
        return;
    }
    if (!m_quiet)
        emit changed();
}

} // namespace kesta::ui
