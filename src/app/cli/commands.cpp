/*
 * Holds the command table and the front end every invocation passes through. runCommandLine
 * answers help and version requests, finds the Command by name, and picks the Form by subcommand
 * or falls back to the form without one. It checks options and operands against that form and only
 * then calls the command's run function with every word after the command name. fail() and
 * usageError() write the one-line stderr message and give the exit code; usageError() reads the
 * command name runCommandLine keeps in g_command. Both help texts are built from the same table.
 */
#include "cli/commands.h"

#include "common/accesskey.h"
#include "common/terminaltext.h"
#include "retrieval/accesskey.h"

#include <QFileInfo>

#include <algorithm>

namespace kesta::cli {

namespace {

// g_command is cleared at the start of each runCommandLine and set once the command is known. A
// usage error before that point is prefixed with the program name alone.
QString g_command; // the command being run, for usageError

// kHelp is not in any form's options. checkWords never sees a help word because runCommandLine
// handles it first. kHelp is only printed at the end of each command help.
const Option kHelp{"--help", nullptr, "mostra esta ajuda (também -h)"};

const char kExitCodes[] = "Códigos de saída: 0 feito; 1 falhou (uma linha em stderr diz por quê); 2 uso errado (nada foi feito);\n"
                          "128 + N interrompido pelo sinal N (Ctrl+C: 130).";

bool isHelp(const QString &word)
{
    return word == QLatin1String("--help") || word == QLatin1String("-h");
}

// A word that stands for an option: "-o", "--tipo"; a lone "-" is a word like any other.
bool looksLikeOption(const QString &word)
{
    // Any word of two or more characters starting with '-' counts as an option, so "-5" would be
    // checked as an unknown option, not taken as a number.
    return word.size() > 1 && word.startsWith(QLatin1Char('-'));
}

const Option *findOption(const Form &form, const QString &word)
{
    for (const Option &o : form.options) {
        // Names must match exactly. There are no abbreviations and no "--name=value" form:
        // "--tipo=ciencia" is an unknown option.
        if (word == QLatin1String(o.name))
            return &o;
    }
    return nullptr;
}

QString optionLabel(const Option &o)
{
    // Example: an option named `--cnpj` with value `CPF_CNPJ` is shown as "--cnpj CPF_CNPJ"; a
    // flag shows only its name.
    return QString::fromUtf8(o.name) + (o.value ? QLatin1Char(' ') + QString::fromUtf8(o.value) : QString());
}

QString usageLine(const Command &c, const Form &f)
{
    QString line = QStringLiteral("kesta-cli ") + QLatin1String(c.name);
    // The sub and the synopsis are both optional, and an empty synopsis adds nothing. Command
    // certificados, sub importar and synopsis ARQUIVO give the program name followed by
    // "certificados importar ARQUIVO".
    if (f.sub)
        line += QLatin1Char(' ') + QString::fromUtf8(f.sub);
    if (f.synopsis && *f.synopsis)
        line += QLatin1Char(' ') + QString::fromUtf8(f.synopsis);
    return line;
}

QString indented(const char *text, const QString &by)
{
    QString out;
    // Every line of the help text is prefixed, and each, the last included, ends with a newline.
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n')))
        out += by + line + QLatin1Char('\n');
    return out;
}

void printGeneralHelp(QTextStream &out)
{
    out << "KESTA - Visualizador de NF-e, linha de comando " << KESTA_VERSION << "\n\n"
        << "Uso: kesta-cli COMANDO [OPÇÕES] [ARGUMENTOS]\n"
        << "     kesta-cli COMANDO --help   (ou kesta-cli help COMANDO): as opções de um comando\n\n"
        << "Comandos:\n";
    // Commands appear in table order, each name padded to 14 characters so the summaries line up.
    for (const Command &c : allCommands()) {
        out << "  " << QString::fromUtf8(c.name).leftJustified(14) << " " << QString::fromUtf8(c.summary) << "\n";
    }
    out << "\nConfiguração: ~/.config/kesta/kesta.conf (ou KESTA_CONFIG); cada chave pode vir de uma variável de ambiente\n"
        << "(kesta-cli config mostra todas).\n"
        << kExitCodes << "\n";
}

void printCommandHelp(const Command &c, QTextStream &out)
{
    out << "kesta-cli " << c.name << ": " << QString::fromUtf8(c.summary) << "\n\nUso:\n";
    // All usage lines come first, then each form's help text and options.
    for (const Form &f : c.forms)
        out << "  " << usageLine(c, f) << "\n";
    for (const Form &f : c.forms) {
        // With one form the usage line above is its heading.
        if (c.forms.size() > 1)
            out << "\n" << usageLine(c, f);
        out << "\n" << indented(f.help, QStringLiteral("    "));
        if (!f.options.isEmpty()) {
            out << "  Opções:\n";
            for (const Option &o : f.options)
                out << "    " << optionLabel(o).leftJustified(28) << "  " << QString::fromUtf8(o.help) << "\n";
        }
    }
    // The help line aims at the same column as the option rows. Rows are indented 4 and padded to
    // 28 (column 32); this line is indented 2 and padded to 30 (also 32).
    out << "\n  " << optionLabel(kHelp).leftJustified(30) << "  " << kHelp.help << "\n\n" << kExitCodes << "\n";
}

const Command *findCommand(const QString &name)
{
    // The search is linear with an exact name match, returning the first table entry with that
    // name.
    for (const Command &c : allCommands()) {
        if (name == QLatin1String(c.name))
            return &c;
    }
    return nullptr;
}

// The form the words ask for; nullptr after a usage error written to err.
const Form *chooseForm(const Command &c, const QStringList &words, Io &io, qsizetype *firstOption)
{
    // Forms with a sub are matched against the first word. The form without a sub is the fallback,
    // and if several lacked one, the last would win. Example: for email, "email conta --host x"
    // picks the conta form and "email --para a CHAVE" picks the plain one.
    const Form *plain = nullptr;
    QStringList subs;
    for (const Form &f : c.forms) {
        if (!f.sub) {
            plain = &f;
            continue;
        }
        subs << QString::fromUtf8(f.sub);
        // On a match firstOption becomes 1, so checkWords skips the subcommand word rather than
        // taking it as an operand.
        if (!words.isEmpty() && words.first() == QLatin1String(f.sub)) {
            *firstOption = 1;
            return &f;
        }
    }
    // With a plain form present, no usage error is possible here: every first word is left for
    // checkWords.
    if (plain) {
        *firstOption = 0;
        return plain;
    }
    // Only the list of subcommand names shown in the message is deduplicated.
    subs.removeDuplicates();
    const QString which = subs.join(QStringLiteral(", "));
    // The message is chosen by the first word: missing, shaped like an option (e.g. "certificados
    // --x"), or an unknown subcommand.
    if (words.isEmpty())
        usageError(io, QStringLiteral("falta o subcomando (%1)").arg(which));
    else if (looksLikeOption(words.first()))
        usageError(io, QStringLiteral("opção desconhecida: %1").arg(terminal::safeText(words.first())));
    else
        usageError(io, QStringLiteral("subcomando desconhecido: %1 (use %2)").arg(terminal::safeText(words.first()), which));
    return nullptr;
}

// The options and operands against the form; false after a usage error written to err.
bool checkWords(const Form &form, const QStringList &words, qsizetype from, Io &io)
{
    // The first pass sets operands apart from options and consumes each option's value. The second
    // pass checks the operands against the form's Operands kind.
    QStringList operands;
    for (qsizetype i = from; i < words.size(); ++i) {
        const QString &w = words.at(i);
        if (!looksLikeOption(w)) {
            operands << w;
            continue;
        }
        const Option *o = findOption(form, w);
        if (!o) {
            usageError(io, QStringLiteral("opção desconhecida: %1").arg(terminal::safeText(w)));
            return false;
        }
        // A flag takes no value, so the next word is read on its own.
        if (!o->value)
            continue;
        // The next word is the value, whatever it looks like ("--justificativa -texto-"), unless it is
        // another option of the command: then the value was left out.
        if (i + 1 >= words.size() || findOption(form, words.at(i + 1))) {
            // Example: "manifestar --tipo --confirmar CHAVE" reports the missing TIPO instead of
            // taking `--confirmar` as the type.
            usageError(io, QStringLiteral("falta o valor de %1 (%2)").arg(w, QString::fromUtf8(o->value)));
            return false;
        }
        // The value is skipped so it is neither checked as an option nor collected as an operand.
        ++i;
    }
    // keys collects the operands to validate as access keys. strict adds the state, month and
    // issuer checks in keyProblem.
    QStringList keys;
    bool strict = false;
    switch (form.operands) {
    case Operands::None:
        // A form without operands rejects the first one found.
        if (!operands.isEmpty()) {
            usageError(io, QStringLiteral("argumento inesperado: %1").arg(terminal::safeText(operands.first())));
            return false;
        }
        break;
    // Free and Files operands are not checked here; the command itself deals with them.
    case Operands::Free:
    case Operands::Files:
        break;
    case Operands::Keys:
        keys = operands;
        break;
    // Every operand is joined with spaces into one key text, so a key typed in groups arrives as
    // one value. Without operands nothing is checked here.
    case Operands::JoinedKey:
        if (!operands.isEmpty())
            keys << operands.join(QLatin1Char(' '));
        strict = true;
        break;
    case Operands::KeysOrFiles:
        // A word with no '/' and no '.' that is not an existing file is taken as a key. "nota.xml"
        // or "dir/x" count as files and are not checked.
        for (const QString &w : std::as_const(operands)) {
            if (!w.contains(QLatin1Char('/')) && !w.contains(QLatin1Char('.')) && !QFileInfo(w).isFile())
                keys << w;
        }
        break;
    }
    // The first invalid key stops the check with a usage error.
    for (const QString &k : std::as_const(keys)) {
        const QString problem = keyProblem(k, strict);
        if (!problem.isEmpty()) {
            usageError(io, QStringLiteral("chave de acesso inválida: \"%1\" %2").arg(terminal::safeText(k), problem));
            return false;
        }
    }
    return true;
}

} // namespace

// After safeText, simplified() collapses every run of whitespace, newlines included, into one
// space, so a message always stays on one line.
QString oneLine(const QString &text)
{
    return terminal::safeText(text).simplified();
}

int fail(Io &io, const QString &message)
{
    // Every failure line has the same prefix, and the function returns kFailed.
    io.err << "kesta-cli: " << oneLine(message) << "\n";
    return kFailed;
}

int usageError(Io &io, const QString &why)
{
    // The prefix includes the command once it is known, and the same prefix is reused to point at
    // that command's --help.
    const QString prefix = g_command.isEmpty() ? QStringLiteral("kesta-cli") : QStringLiteral("kesta-cli ") + g_command;
    io.err << prefix << ": " << oneLine(why) << " (veja " << prefix << " --help)\n";
    return kWrongUsage;
}

// Returns an empty text when the key passes. Otherwise it returns a phrase that is appended after
// the quoted key in the usage error.
QString keyProblem(const QString &typed, bool strict)
{
    const QString key = accesskey::plain(typed);
    // The length is counted after accesskey::plain, and any length other than 44 ends the check
    // there.
    if (key.size() != 44)
        return QStringLiteral("tem %1 caracteres; a chave de acesso tem 44").arg(key.size());
    if (!accesskey::hasKeyShape(key)) {
        // Only when hasKeyShape fails does this look for a letter outside indices 6 to 17
        // (positions 7 to 18). A shape failure without such a letter falls through to the check
        // digit.
        for (qsizetype i = 0; i < key.size(); ++i) {
            if (!key.at(i).isDigit() && (i < 6 || i >= 18))
                return QStringLiteral("tem a letra %1 na posição %2: só o CNPJ do emitente (posições 7 a 18) pode ter letras")
                    .arg(key.at(i))
                    .arg(i + 1);
        }
    }
    // The check digit is computed over the first 43 characters and compared with the 44th. A last
    // character that is not a digit always mismatches and is quoted in the message.
    const int digit = accesskey::checkDigit(QStringView(key).first(43));
    if (key.at(43).unicode() - '0' != digit)
        return QStringLiteral("tem o dígito verificador errado: termina em %1, o dígito desta chave é %2").arg(key.at(43)).arg(digit);
    // Non-strict checking ends here.
    if (!strict)
        return {};
    // Only in strict mode does the key's content get judged: the state code in positions 1 and 2,
    // the month in positions 5 and 6, and the issuer number in positions 7 to 20. Any other fault
    // found by accessKeyFault passes.
    switch (retrieval::accessKeyFault(key)) {
    case retrieval::KeyFault::State:
        return QStringLiteral("começa por %1, que não é o código de uma UF").arg(key.first(2));
    case retrieval::KeyFault::Month:
        return QStringLiteral("tem o mês %1 (posições 5 e 6), que não existe").arg(key.mid(4, 2));
    case retrieval::KeyFault::Issuer:
        return QStringLiteral("tem um CPF/CNPJ do emitente inválido (posições 7 a 20): %1").arg(key.mid(6, 14));
    default:
        return {};
    }
}

const QList<Command> &allCommands()
{
    using O = Option;
    // The table is built once, on the first call. Each form is {sub, synopsis, help, options,
    // operands}, and a nullptr sub marks a command's plain form. Each option is {name, value
    // placeholder, help}, with an optional fourth text listing accepted values.
    static const QList<Command> commands = {
        {"db", &runDb, "o banco de dados: onde está, a sua versão; a atualização",
         {
             {"status", "", "Onde está o banco de dados, a sua versão e quantas notas e destinatários tem.", {}, Operands::None},
             {"upgrade", "", "Leva o banco de dados à versão atual (como a janela de atualização do programa).", {}, Operands::None},
         }},
        {"config", &runConfig, "cada configuração, o seu valor e de onde veio (senhas ocultas)",
         {
             {nullptr, "[CHAVE VALOR]", "Cada configuração, o seu valor e de onde veio (senhas ocultas), e a variável de\n"
                           "ambiente que pode dar cada uma. Com CHAVE VALOR, grava aquela configuração (senhas não).", {},
              Operands::Free},
         }},
        {"baixar", &runBaixar, "baixa os resumos novos de NF-e de cada destinatário ativo",
         {
             {nullptr, "[--cnpj CPF_CNPJ]",
              "Baixa da SEFAZ os resumos novos de NF-e de cada destinatário ativo (ou de um só): uma linha por\n"
              "destinatário; código 0 quando nenhum terminou com erro.",
              {O{"--cnpj", "CPF_CNPJ", "só este destinatário"}}, Operands::None},
         }},
        {"importar", &runImportar, "importa arquivos XML de NF-e",
         {
             {nullptr, "ARQUIVOS_OU_PASTAS...",
              "Importa arquivos XML de NF-e (de uma pasta, todos os .xml dentro dela e das subpastas).", {},
              Operands::Files},
         }},
        {"certificados", &runCertificados, "os certificados digitais instalados",
         {
             {"listar", "", "Os certificados instalados: série, titular, CPF/CNPJ, UF, validade, situação e tipo (A1/A3).", {}, Operands::None},
             {"importar", "ARQUIVO",
              "Instala um certificado A1 (.pfx/.p12). A senha é pedida no terminal (ou lida de um arquivo de\n"
              "senhas), nunca passada como argumento.",
              {}, Operands::Files},
             {"remover", "SERIE", "Remove um certificado instalado.", {}},
             {"principal", "[SERIE]", "Mostra (ou escolhe) o certificado principal, usado na consulta de situação.", {}},
             {"testar", "SERIE", "Carrega um certificado como num uso, pedindo aqui a senha ou o PIN do token.", {}},
         }},
        {"destinatarios", &runDestinatarios, "o cadastro de destinatários",
         {
             {"listar", "", "O cadastro: CPF/CNPJ, nome, validade, ativo, UF, tipo, quantidade de notas e certificado.", {}, Operands::None},
             {"procurar", "", "Cadastra como destinatário cada certificado de empresa instalado.", {}, Operands::None},
             {"ativar", "CPF_CNPJ", "Inclui o destinatário no download de notas.", {}},
             {"inativar", "CPF_CNPJ", "Deixa o destinatário fora do download de notas.", {}},
             {"uf", "CPF_CNPJ UF", "A UF do destinatário (AC ... TO, EX).", {}},
             {"ciencia-automatica", "CPF_CNPJ [sim|nao]",
              "Mostra (ou liga e desliga) a Ciência da Emissão automática dos resumos novos do destinatário.", {}},
         }},
        {"consultar", &runConsultar, "a situação de uma nota na SEFAZ",
         {
             {nullptr, "[--certificado SERIE] CHAVE",
              "Consulta na UF emitente a situação de uma nota (mostra o xMotivo). A chave pode vir em grupos\n"
              "(\"3524 0511 ...\").",
              {O{"--certificado", "SERIE", "usa este certificado em vez do principal"}}, Operands::JoinedKey},
         }},
        {"manifestar", &runManifestar, "envia a manifestação do destinatário",
         {
             {nullptr, "--tipo TIPO [--justificativa TEXTO] [--confirmar] CHAVE...",
              "Envia a manifestação do destinatário de cada nota (o destinatário é o da nota gravada): uma linha\n"
              "por nota; código 0 só quando todas foram registradas (ou já estavam).",
              {O{"--tipo", "TIPO", "ciencia, confirmacao, desconhecimento ou nao-realizada",
                 "ciencia confirmacao desconhecimento nao-realizada"},
               O{"--justificativa", "TEXTO", "o motivo (15 a 255 caracteres); só e sempre com nao-realizada"},
               O{"--confirmar", nullptr, "envia uma manifestação conclusiva (definitiva; no máximo duas por nota)"}},
              Operands::Keys},
         }},
        {"baixar-xml", &runBaixarXml, "baixa o XML completo das notas manifestadas",
         {
             {nullptr, "CHAVE...|--pendentes",
              "Baixa o XML completo das notas manifestadas para o armazém de XML: uma linha por nota; código 0\n"
              "só quando todos foram gravados.",
              {O{"--pendentes", nullptr, "toda nota manifestada de um destinatário ativo que ainda não tem o XML"}},
              Operands::Keys},
         }},
        {"notas", &runNotas, "lista as notas gravadas, com os filtros da janela de notas",
         {
             {nullptr, "[FILTROS] [--csv|--json] [--explain]",
              "Lista as notas gravadas, filtradas como na janela de notas. Datas DD/MM/AAAA.",
              {O{"--emitente", "TEXTO", "parte do nome do emitente"},
               O{"--destinatario", "TEXTO", "parte do nome do destinatário"},
               O{"--cpfcnpj", "PREFIXO", "início do CPF/CNPJ do emitente"},
               O{"--cpfcnpj-dest", "PREFIXO", "início do CPF/CNPJ do destinatário"},
               O{"--emissao-de", "DATA", "emitidas a partir de"},
               O{"--emissao-ate", "DATA", "emitidas até"},
               O{"--entrega-de", "DATA", "entregues a partir de"},
               O{"--entrega-ate", "DATA", "entregues até"},
               O{"--contabilizacao-de", "DATA", "contabilizadas a partir de"},
               O{"--contabilizacao-ate", "DATA", "contabilizadas até"},
               O{"--xml", "sim|nao|todos", "com ou sem o XML no armazém", "sim nao todos"},
               O{"--importacao", "resumo|xml|todos", "vindas da SEFAZ (resumo) ou de um XML importado", "resumo xml todos"},
               O{"--manifestada", "sim|nao|todos", "já manifestadas ou não", "sim nao todos"},
               O{"--manifestacao", "1|2|3|4|nao|todos",
                 "1 Ciência, 2 Confirmação, 3 Desconhecimento, 4 Operação não Realizada", "1 2 3 4 nao todos"},
               O{"--download", "manifestado|site|local|todos", "como o XML chegou", "manifestado site local todos"},
               O{"--lote", "N", "do lote de download N"},
               O{"--prazo", "N", "a manifestar em até N dias (Ciência 10 dias, conclusiva 180 dias)"},
               O{"--csv", nullptr, "em CSV: ';' entre campos, aspas RFC 4180, vírgula decimal (abre em planilhas)"},
               O{"--json", nullptr, "um objeto JSON por linha (JSON Lines): valores em texto decimal, datas ISO 8601"},
               O{"--explain", nullptr, "escreve em stderr o filtro entendido"}}, Operands::None},
         }},
        {"danfe", &runDanfe, "o DANFE das notas: em PDF ou impresso",
         {
             {nullptr, "CHAVE|ARQUIVO.xml... (-o SAIDA.pdf | --pasta DIR | --imprimir [--impressora NOME] [--copias N]) [--fatura]",
              "Os DANFEs num PDF só (-o), um PDF por nota com o nome da chave (--pasta) ou impressos pelo\n"
              "sistema de impressão (CUPS), sem janela. Uma chave imprime o XML guardado da nota, ou o DANFE\n"
              "parcial do seu resumo quando não há XML. Uma nota cancelada ou denegada (no banco, nos eventos\n"
              "guardados ou no próprio arquivo) sai marcada. Código 1 quando alguma nota falhou (uma linha por\n"
              "nota em stderr).",
              {O{"-o", "SAIDA.pdf", "um PDF com todos os DANFEs"}, O{"--pasta", "DIR", "um PDF por nota nesta pasta"},
               O{"--imprimir", nullptr, "imprime pelo sistema de impressão (CUPS), sem janela"},
               O{"--impressora", "NOME", "a fila de impressão (sem ela, a impressora padrão)"},
               O{"--copias", "N", "quantas cópias (1 a 999; padrão 1)"},
               O{"--fatura", nullptr, "imprime o quadro de fatura/duplicatas quando a nota o tem (ou danfe/fatura = 1)"}},
              Operands::KeysOrFiles},
         }},
        {"eventos", &runEventos, "os eventos recebidos de uma nota",
         {
             {nullptr, "[--json] CHAVE",
              "Os eventos recebidos de uma nota (cancelamento, carta de correção, manifestações): data, tipo,\n"
              "sequência, protocolo, NSU, destinatário e o arquivo procEventoNFe.",
              {O{"--json", nullptr, "um objeto JSON por linha (JSON Lines), datas ISO 8601"}}, Operands::Keys},
         }},
        {"email", &runEmail, "envia por e-mail o XML (e o DANFE) das notas; a conta de envio",
         {
             {"conta",
              "[--remetente ENDERECO] [--nome NOME] [--host HOST] [--porta N] [--usuario USUARIO] [--tls sim|nao] [--senha]",
              "Mostra ou altera a conta de envio. --senha pede a senha no terminal (guardada no chaveiro do\n"
              "sistema); a senha nunca é um argumento.",
              {O{"--remetente", "ENDERECO", "o endereço do remetente"}, O{"--nome", "NOME", "o nome do remetente"},
               O{"--host", "HOST", "o servidor SMTP"}, O{"--porta", "N", "a porta do servidor (1 a 65535)"},
               O{"--usuario", "USUARIO", "o usuário do login"}, O{"--tls", "sim|nao", "conexão protegida por TLS", "sim nao"},
               O{"--senha", nullptr, "pede a senha da conta no terminal"}}, Operands::None},
             {nullptr, "--para ENDERECOS [--cc ENDERECOS] [--cco ENDERECOS] [--assunto TEXTO] [--texto TEXTO] [--danfe] CHAVE...",
              "Envia o XML de cada nota (um anexo por nota) pela conta de envio; endereços separados por ';' ou\n"
              "espaços.",
              {O{"--para", "ENDERECOS", "os destinatários"}, O{"--cc", "ENDERECOS", "com cópia"},
               O{"--cco", "ENDERECOS", "com cópia oculta"}, O{"--assunto", "TEXTO", "o assunto (padrão: os números das notas)"},
               O{"--texto", "TEXTO", "o texto da mensagem"}, O{"--danfe", nullptr, "anexa também o DANFE de cada nota em PDF"}},
              Operands::Keys},
         }},
        {"exportar", &runExportar, "as notas de um período para o contador, num ZIP",
         {
             {nullptr, "--de DATA --ate DATA [--destinatario CPF_CNPJ] [--pdf] -o ARQUIVO.zip",
              "As notas emitidas no período (de um destinatário, quando dado) para o contador: um ZIP com\n"
              "<CPF/CNPJ do destinatário>/<AAAA-MM>/<chave>.xml como gravados, notas.csv (como notas --csv) e\n"
              "notas_sem_xml.csv (as notas ainda sem XML).",
              {O{"--de", "DATA", "emitidas a partir de (DD/MM/AAAA)"}, O{"--ate", "DATA", "emitidas até (DD/MM/AAAA)"},
               O{"--destinatario", "CPF_CNPJ", "só as notas deste destinatário"},
               O{"--pdf", nullptr, "inclui o DANFE de cada nota em PDF"}, O{"-o", "ARQUIVO.zip", "o arquivo a gravar"}}, Operands::None},
         }},
        {"atualizacao", &runAtualizacao, "a versão instalada e a publicada; baixa a nova",
         {
             {nullptr, "[--verificar]",
              "A versão instalada e a publicada no servidor de atualização (urls/update). Sem --verificar,\n"
              "baixa o pacote novo, confere a assinatura e o SHA-256 e mostra o comando que o instala.",
              {O{"--verificar", nullptr, "só compara as versões"}}, Operands::None},
         }},
    };
    // This returns a reference to the static table, so the Command, Form and Option pointers that
    // findCommand and findOption return stay valid for the whole run.
    return commands;
}

int runCommandLine(const QStringList &words, Io &io)
{
    // g_command is cleared so that a usage error from an earlier call does not carry that
    // command's name.
    g_command.clear();
    // Without words, the general help goes to stderr with the usage code. Help that was asked for
    // goes to stdout with kDone.
    if (words.isEmpty()) {
        printGeneralHelp(io.err);
        return kWrongUsage;
    }
    const QString &first = words.first();
    if (isHelp(first) || first == QLatin1String("help")) {
        // "help COMMAND" prints that command's help and ignores any further words. "help" alone,
        // -h or --help prints the general help.
        if (first == QLatin1String("help") && words.size() > 1) {
            const Command *c = findCommand(words.at(1));
            if (!c)
                return usageError(io, QStringLiteral("comando desconhecido: %1").arg(terminal::safeText(words.at(1))));
            printCommandHelp(*c, io.out);
            return kDone;
        }
        printGeneralHelp(io.out);
        return kDone;
    }
    // `--version` is recognized only as the first word.
    if (first == QLatin1String("--version")) {
        io.out << KESTA_VERSION << "\n";
        return kDone;
    }
    const Command *c = findCommand(first);
    if (!c)
        return usageError(io, QStringLiteral("comando desconhecido: %1").arg(terminal::safeText(first)));
    g_command = QString::fromUtf8(c->name);
    const QStringList args = words.mid(1);
    // A help word anywhere after the command wins, even in a value position: "manifestar
    // --justificativa -h" prints help.
    if (std::any_of(args.begin(), args.end(), isHelp)) {
        printCommandHelp(*c, io.out);
        return kDone;
    }
    qsizetype from = 0;
    const Form *form = chooseForm(*c, args, io, &from);
    // The command runs only after its words passed validation. It receives all of them, subcommand
    // word included, and parses them again itself.
    if (!form || !checkWords(*form, args, from, io))
        return kWrongUsage;
    return c->run(args, io);
}

} // namespace kesta::cli
