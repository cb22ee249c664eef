#pragma once

#include <QDialog>

class QLineEdit;

namespace kesta::db {
class DmNota;
}

namespace kesta::ui {

class MaskedDateEdit;

// `TKESTA_CAD_NOTAS` ("Cadastro de Nota"): shows the note record `cdsNota`, which the opener has put
// in edit state, with only the delivery and accounting dates editable. "F5 - Salvar" posts the
// record (written to the database at once) and closes with Accepted; "Esc - Cancelar" and every
// other way of closing discard the pending edits. The dialog never opens or closes the record.
class TKESTA_CAD_NOTAS : public QDialog
{
    Q_OBJECT
public:
    explicit TKESTA_CAD_NOTAS(db::DmNota &dm, QWidget *parent = nullptr);

    MaskedDateEdit *edDataEntrega() const { return m_entrega; }
    MaskedDateEdit *edDataContabilizacao() const { return m_contabilizacao; }

public slots:
    void Salvar();
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    db::DmNota &m_dm;
    MaskedDateEdit *m_entrega = nullptr;
    MaskedDateEdit *m_contabilizacao = nullptr;
};

} // namespace kesta::ui
