#pragma once

#include "companies/certificate.h"

#include <QDialog>
#include <QVector>

#include <optional>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace kesta::companies {
class CertificateContext;
class CertificateStore;
} // namespace kesta::companies

namespace kesta::ui {

class AppContext;

// One row of the dialog's in-memory list, kept in `SERIE` order (the index "pk").
struct CertificadoRow
{
    QString NOME; // holder's name
    QString TIPO; // "A1", "A3" or empty (not determined)
    QString ME; // "CNPJ: 00.000.000/0000-00", "CPF: ..." or the bare number
    QString SERIE; // serial, upper-case hex
    QString VALIDADE; // "Válido até: DD/MM/YYYY"
    QString UF; // "UF: XX"
    QString SUBJECTIVENAME; // the subject
};

// `TKESTA_SELECIONA_CERTIFICADO` ("Certificado Digital"): lists the certificates of the store as
// panels and returns the serial the user picked. It never changes the active certificate: the caller
// acts on the answer (see SelecionaCertificado).
class TKESTA_SELECIONA_CERTIFICADO : public QDialog
{
    Q_OBJECT
public:
    // activeSerial: the row the list opens on (the active certificate).
    TKESTA_SELECIONA_CERTIFICADO(const companies::CertificateStore &store, const QString &activeSerial, QWidget *parent = nullptr);
    ~TKESTA_SELECIONA_CERTIFICADO() override;

    // `CarregaCertificados`: fills the list again from the store and positions it on the active
    // serial (the first row without one); false (with a message shown) when the store cannot be listed.
    bool CarregaCertificados();

    const QVector<CertificadoRow> &rows() const { return m_rows; }
    // The serial of the selected panel; empty when the list is empty.
    QString selectedSerial() const;
    // Puts the selection on a serial; false when the list has no such row.
    bool locateSerial(const QString &serial);

    QCheckBox *chkApenasValidos = nullptr;
    QListWidget *lstCertificados = nullptr;
    QLabel *lbSerie = nullptr;
    QLabel *lbSubject = nullptr;
    QPushButton *btnOK = nullptr;
    QPushButton *btnCancelar = nullptr;

private:
    void currentRowChanged(int row);
    QWidget *makePanel(const CertificadoRow &row);

    const companies::CertificateStore &m_store;
    QString m_remembered;
    QVector<CertificadoRow> m_rows;
};

// `SelecionaCertificado`: with `clear` the active serial first becomes "0"; then the dialog. On "OK"
// the chosen serial becomes the active one and is loaded; the answer is that serial when its subject
// names a CPF/CNPJ, no value when the user cancelled, the certificate names nobody (the serial stays
// active) or it cannot be loaded (the error is shown).
std::optional<QString> SelecionaCertificado(QWidget *parent, AppContext &context, bool clear);

} // namespace kesta::ui
