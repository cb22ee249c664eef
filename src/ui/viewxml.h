#pragma once

#include <QDialog>

class QPlainTextEdit;

namespace kesta::ui {

// `TKESVA_VIEW_XML`: a note's XML shown readably (indented, tags, attributes and values in colours),
// 851 by 625 (less on a small screen), centred over its owner, captioned with the file shown, only a
// close box; Esc closes it.
class TKESVA_VIEW_XML : public QDialog
{
    Q_OBJECT

public:
    explicit TKESVA_VIEW_XML(QWidget *owner = nullptr);

    // Shows the XML of the file. False (with the reason in *error) when the file cannot be read.
    bool loadFile(const QString &path, QString *error = nullptr);
    void setXml(const QByteArray &xml);

    QPlainTextEdit *view() const { return WBXML; }

    // The text as shown: indented two blanks a level; the text as given when it is not well-formed
    // XML, or when it declares a DTD (never parsed).
    static QString indented(const QByteArray &xml);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QPlainTextEdit *WBXML = nullptr;
};

} // namespace kesta::ui
