#pragma once

#include <QStringList>

namespace kesta::qttranslations {

// Loads Qt's own pt-BR texts (the buttons and labels of the standard dialogs: "Sim", "Não",
// "Cancelar", the file dialog's captions) for the running application. Returns the catalogues
// loaded, empty when the system has none (the texts then stay in English; nothing else changes).
QStringList install();

} // namespace kesta::qttranslations
