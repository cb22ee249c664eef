#pragma once

#include "browsing/noterow.h"
#include "danfe/danfenote.h"

#include <QList>
#include <QVector>

#include <functional>

class QWidget;

namespace kesta::db {
class DmNota;
}

// The DANFE in the windows: the print job of the note lists (progress window, the notes loaded in
// order, one preview with every DANFE one after the other, print and page set-up in it, "Salvar PDF"
// beside them) and the PDF export of marked notes. Other windows that print a note they loaded
// themselves (by key, from the portal) call previewDanfes or printXmlFile.
namespace kesta::ui {

// The print job of the notes list and of both conciliation grids, for the rows given (the marked
// rows in grid order, or the current row): each row's stored XML, or its partial DANFE when it has
// none. A stored file that holds no NF-e is left out (and named in a warning); a file that cannot
// be read stops the job with its error and nothing is shown. Returns when the preview closes.
void printNoteRows(QWidget *owner, db::DmNota &dm, const QVector<browsing::NoteRow> &rows);

// "Salvar PDF": the rows' DANFEs into one PDF file, or one PDF per note (named by its key) into a
// folder, as the user chooses.
void savePdfOfRows(QWidget *owner, db::DmNota &dm, const QVector<browsing::NoteRow> &rows);

// One preview with the DANFEs of the notes (modal; returns when it closes).
void previewDanfes(QWidget *owner, const QList<danfe::DanfeNote> &notes);

// The preview of every NF-e of an XML file. False (and nothing shown) when the file holds no NF-e;
// a file that cannot be read shows its error and also gives false.
bool printXmlFile(QWidget *owner, const QString &path);

// Asks for a file name and writes the notes' DANFEs into it; says where the file went, or shows the
// error when it fails.
bool saveDanfesAs(QWidget *owner, const QList<danfe::DanfeNote> &notes);

// Where "Salvar PDF" asks for the file (a save dialog; an empty answer gives up). Tests answer it;
// an empty chooser puts the dialog back.
using PdfPathChooser = std::function<QString(QWidget *owner, const QString &suggested)>;
void setPdfPathChooser(PdfPathChooser chooser);

// "Imprimir NF-e pela Chave" for a key whose signed XML is in the store: that note's DANFE is
// previewed. False (nothing shown) when no note of the key has its XML in the store.
bool printStoredNoteOfKey(QWidget *owner, db::DmNota &dm, const QString &chave);

} // namespace kesta::ui
