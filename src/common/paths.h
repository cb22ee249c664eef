#pragma once

#include "common/result.h"

#include <QString>

namespace kesta::paths {

// The writable data folder (settings "data/folder"); everything the program writes lives below it.
QString dataDir();
// Creates the data folder when missing and checks that it can be written.
Status ensureDataDir();

QString notesDir();      // <data>/Arquivos_de_Notas: the XML store
QString docsDir();       // <data>/Docs: copies of requests and answers
QString logFile();       // <data>/log.txt

// Read-only files installed with the program: KESTA_RESOURCES, else <prefix>/share/kesta beside the
// executable, else the source tree's data folder (a build that was not installed).
QString resourceDir();
QString schemaDir();     // <resources>/Schemas_NF-e/NFe
// <resources>/icp-brasil/icp-brasil-roots.pem: the ICP-Brasil roots trusted beside the system CAs.
QString icpBrasilRootsFile();
// <resources>/manual/index.html: the user manual.
QString manualFile();

} // namespace kesta::paths
