#pragma once

namespace kesta::ui {

class AppContext;
class TKESTA_PRINCIPAL;

// Connects the main window's buttons and the notes window's actions to the program's functions:
// the registry, the download run, the notes list, the conciliation, the import of XML files, the
// main certificate, the status query, the single-note import and the mail window.
void wireMainWindow(TKESTA_PRINCIPAL &window, AppContext &context);

} // namespace kesta::ui
