#include "cli/commands.h"

#include "common/terminaltext.h"

namespace kesta::cli {

QString oneLine(const QString &text)
{
    return terminal::safeText(text).simplified();
}

int fail(Io &io, const QString &message)
{
    io.err << "kesta-cli: " << oneLine(message) << "\n";
    return 1;
}

const QList<Command> &allCommands()
{
    static const QList<Command> commands = {
        {"db", &runDb,
         "kesta-cli db status              where the database is, its version, note and recipient counts\n"
         "kesta-cli db upgrade             bring the database to the current version"},
        {"config", &runConfig,
         "kesta-cli config                 every setting, its value and where it came from (secrets hidden)"},
        {"baixar", &runBaixar,
         "kesta-cli baixar [--cnpj CPF_OU_CNPJ]   download the new note summaries of every active recipient (or one);\n"
         "                                 one line per recipient, exit code 0 when none ended with an error"},
        {"importar", &runImportar,
         "kesta-cli importar ARQUIVOS_OU_PASTAS...  import NF-e XML files (folders: every .xml below them)"},
        {"certificados", &runCertificados,
         "kesta-cli certificados listar    installed certificates: serial, holder, CPF/CNPJ, state, expiry, kind\n"
         "kesta-cli certificados importar ARQUIVO   install a PKCS#12 (.pfx/.p12); the password is asked, never an argument\n"
         "kesta-cli certificados remover SERIE      remove an installed certificate\n"
         "kesta-cli certificados principal [SERIE]  show (or choose) the main certificate, used by the status query\n"
         "kesta-cli certificados testar SERIE       load a certificate, asking here for the password or the token's PIN"},
        {"destinatarios", &runDestinatarios,
         "kesta-cli destinatarios listar   the recipient registry: CPF/CNPJ, name, expiry, active, state, kind, notes\n"
         "kesta-cli destinatarios procurar          record every installed company certificate as a recipient\n"
         "kesta-cli destinatarios ativar CPF_CNPJ | inativar CPF_CNPJ   include or leave out of the download\n"
         "kesta-cli destinatarios uf CPF_CNPJ UF    the recipient's state (AC ... TO, EX)"},
        {"consultar", &runConsultar,
         "kesta-cli consultar [--certificado SERIE] CHAVE   ask the issuing state for a note's status (shows xMotivo);\n"
         "                                 the main certificate (CERT) unless another serial is given"},
        {"manifestar", &runManifestar,
         "kesta-cli manifestar --tipo ciencia|confirmacao|desconhecimento|nao-realizada [--justificativa TEXTO] CHAVE...\n"
         "                                 send the recipient's manifestation of each note (the recipient from the stored note);\n"
         "                                 nao-realizada needs --justificativa (15 to 255 characters); one line per note,\n"
         "                                 exit code 0 only when every note was registered (or already was)"},
        {"baixar-xml", &runBaixarXml,
         "kesta-cli baixar-xml CHAVE...|--pendentes   fetch the full XML of manifested notes by key into the XML store;\n"
         "                                 --pendentes: every manifested note of an active recipient without its XML;\n"
         "                                 one line per note, exit code 0 only when every XML was stored"},
        {"notas", &runNotas,
         "kesta-cli notas [FILTROS] [--csv] [--explain]   list the stored notes, filtered as in the notes window:\n"
         "                                 --emitente TEXTO  --destinatario TEXTO  --cpfcnpj PREFIXO  --cpfcnpj-dest PREFIXO\n"
         "                                 --emissao-de/--emissao-ate, --entrega-de/--entrega-ate,\n"
         "                                 --contabilizacao-de/--contabilizacao-ate DD/MM/AAAA\n"
         "                                 --xml sim|nao  --importacao resumo|xml  --manifestada sim|nao\n"
         "                                 --manifestacao 1|2|3|4|nao  --download manifestado|site|local  --lote N\n"
         "                                 --prazo N: a manifestar em até N dias (Ciência 10 dias, conclusiva 180 dias)\n"
         "                                 --csv: ';'-separated, RFC 4180 quoting, decimal comma (opens in spreadsheets)"},
        {"danfe", &runDanfe,
         "kesta-cli danfe CHAVE|ARQUIVO.xml... -o SAIDA.pdf   the DANFEs in one PDF (a key without XML prints\n"
         "                                 the partial DANFE of its summary)\n"
         "kesta-cli danfe CHAVE|ARQUIVO.xml... --pasta DIR    one PDF per note, named by its key;\n"
         "                                 exit code non-zero when any note failed (one line each on stderr)\n"
         "kesta-cli danfe CHAVE|ARQUIVO.xml... --imprimir [--impressora NOME] [--copias N]   print through CUPS\n"
         "                                 (the default printer unless one is named); --fatura adds the instalments block"},
        {"eventos", &runEventos,
         "kesta-cli eventos CHAVE           the events received for a note (cancellation, correction, manifestations):\n"
         "                                 date, type, sequence, protocol, NSU, recipient and the procEventoNFe file"},
        {"email", &runEmail,
         "kesta-cli email conta [--remetente ENDERECO] [--nome NOME] [--host HOST] [--porta N] [--usuario USUARIO] [--tls sim|nao] [--senha]\n"
         "                                 show or set the sender mail account; --senha asks for its password (kept in the keyring)\n"
         "kesta-cli email --para ENDERECOS [--cc ENDERECOS] [--cco ENDERECOS] [--assunto TEXTO] [--texto TEXTO] [--danfe] CHAVE...\n"
         "                                 mail the notes' XML files (one attachment per note; --danfe adds each DANFE as PDF)\n"
         "                                 from that account; addresses separated by ';' or blanks; the password is never an argument"},
        {"exportar", &runExportar,
         "kesta-cli exportar --de DD/MM/AAAA --ate DD/MM/AAAA [--destinatario CPF/CNPJ] [--pdf] -o ARQUIVO.zip\n"
         "                                 the notes issued in the period (per recipient, when given) for the accountant: one ZIP\n"
         "                                 with <CPF/CNPJ do destinatário>/<AAAA-MM>/<chave>.xml as stored (--pdf adds each DANFE),\n"
         "                                 notas.csv (as notas --csv) and notas_sem_xml.csv (the notes without XML yet)"},
        {"atualizacao", &runAtualizacao,
         "kesta-cli atualizacao [--verificar]   the installed and the published version (update server: urls/update);\n"
         "                                 without --verificar a newer package is downloaded, its signature and SHA-256\n"
         "                                 checked, and the command that installs it printed"},
    };
    return commands;
}

} // namespace kesta::cli
