#include "common/qttranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace kesta::qttranslations {

QStringList install()
{
    QStringList loaded;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return loaded;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    // qtbase holds the widgets', dialogs' and print preview's texts; the other modules the program
    // uses either have no texts of their own shown to a user or no pt-BR catalogue.
    for (const QString &module : {QStringLiteral("qtbase")}) {
        auto *translator = new QTranslator(app);
        if (translator->load(brazil, module, QStringLiteral("_"), folder) && QCoreApplication::installTranslator(translator))
            loaded << module;
        else
            delete translator;
    }
    return loaded;
}

} // namespace kesta::qttranslations
