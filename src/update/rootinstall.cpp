/*
 * Does the root side of an update: checks the three arguments, copies the named package into a
 * fresh private folder, verifies the copy's signature and package fields, refuses any version not
 * newer than the installed one, and installs the copy with apt-get, or with dpkg under a test
 * root. The caller's files are opened without following a final link and read once, and the
 * signature is checked only against the copy. StagedPackage removes the copy and its folder on
 * remove() or when it goes out of scope. Errors carry one of three codes (arguments, refused,
 * install), which exitCodeFor maps to the process's exit code. resetProcessState clears inherited
 * descriptors, signal state, limits and environment.
 */
#include "update/rootinstall.h"

#include "update/packagecheck.h"
#include "update/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::update::rootinstall {

namespace {

Error argumentError(const QString &message)
{
    return makeError(QString::fromLatin1(rooterror::Arguments), message);
}

Error refusal(const QString &message, const QString &detail = {})
{
    return makeError(QString::fromLatin1(rooterror::Refused), message, detail);
}

QString systemText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The same refusal, whatever the check that failed, so the caller can tell a refusal from a failed
// install; the check's own text is kept.
Error asRefusal(const Error &e)
{
    return makeError(QString::fromLatin1(rooterror::Refused), e.message, e.detail);
}

// Only absolute paths already in QDir::cleanPath form pass, so "..", ".", doubled or trailing
// slashes are refused; e.g. "/tmp/../x" cleans to "/x" and is refused. Control characters and DEL
// are refused as well.
bool cleanAbsolutePath(const QString &path)
{
    if (path.isEmpty() || path.size() > 4096 || !path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) != path)
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Owns one descriptor: it is closed on destruction or reset and handed over by release; copying is
// deleted so it is never closed twice.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens a file the caller named without following a link in its last part and without blocking on a
// fifo; only a regular file of at most `maxBytes` is taken. `what` is "o pacote" or "a assinatura".
Result<qint64> openUserFile(const QString &path, const QString &what, qint64 maxBytes, Fd &out)
{
    // The capitalised form is for messages that begin with the noun.
    const QString What = what.left(1).toUpper() + what.mid(1);
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes a link in the last part fail with ELOOP, reported on its own below;
    // O_NONBLOCK keeps the open from waiting for a writer on a fifo, which fstat then refuses.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP)
            return refusal(
                QStringLiteral("%1 (%2) é um link simbólico: só um arquivo comum é aceito. Nada foi instalado.").arg(What, path));
        return refusal(QStringLiteral("Não foi possível abrir %1 (%2). Nada foi instalado.").arg(what, path), systemText(err));
    }
    Fd file(fd);
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return refusal(QStringLiteral("Não foi possível ler %1 (%2). Nada foi instalado.").arg(what, path), systemText(errno));
    if (!S_ISREG(st.st_mode))
        return refusal(QStringLiteral("%1 (%2) não é um arquivo comum. Nada foi instalado.").arg(What, path));
    // The size comes from fstat on the descriptor already open, so it describes the very file that
    // will be read.
    if (st.st_size > maxBytes)
        return refusal(QStringLiteral("%1 (%2) é grande demais. Nada foi instalado.").arg(What, path));
    // A regular file never blocks; the flag was only for the opening.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // out receives the descriptor only on success; on any refusal above, the local Fd closes it.
    out.reset(file.release());
    return qint64(st.st_size);
}

// Loops over partial writes and retries after EINTR; a write of zero bytes sets no errno, so it is
// reported as ENOSPC.
Status writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return refusal(QStringLiteral("Não foi possível copiar o pacote para a pasta da instalação. Nada foi instalado."),
                           systemText(n < 0 ? errno : ENOSPC));
        data += n;
        size -= size_t(n);
    }
    return {};
}

// Reads `from` to its end into `to`, at most `maxBytes`.
Status copyFile(int from, int to, qint64 maxBytes)
{
    // The limit is tested on the running total, so a file that grows after the fstat check is
    // still cut off at maxBytes.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refusal(QStringLiteral("Não foi possível ler o pacote. Nada foi instalado."), systemText(errno));
        if (n == 0)
            return {};
        total += n;
        if (total > maxBytes)
            return refusal(QStringLiteral("O pacote é grande demais. Nada foi instalado."));
        if (Status s = writeAll(to, buffer.constData(), size_t(n)); !s)
            return s;
    }
}

Result<QByteArray> readSmall(int fd)
{
    // One byte more than the limit is allocated: a file of exactly 4096 bytes fills 4096 and the
    // next read returns 0, while a 4097th byte trips the check. total is at most 4096 before each
    // read, so each read has room for at least one byte.
    QByteArray data(int(kMaxSmallFileBytes) + 1, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data.data() + total, size_t(data.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refusal(QStringLiteral("Não foi possível ler a assinatura do pacote. Nada foi instalado."), systemText(errno));
        if (n == 0)
            break;
        total += n;
        if (total > kMaxSmallFileBytes)
            return refusal(QStringLiteral("A assinatura do pacote é grande demais. Nada foi instalado."));
    }
    data.truncate(int(total));
    return data;
}

// The folder the copies' folders are made in: a real folder (not a link) of root or of this user that
// no one else can write into, or one whose sticky bit keeps others off what this process made.
Status checkStagingParent(const QString &parent)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a link to a folder fails the folder test.
    if (!cleanAbsolutePath(parent) || ::lstat(QFile::encodeName(parent).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refusal(QStringLiteral("A pasta de trabalho da instalação (%1) não é uma pasta. Nada foi instalado.").arg(parent));
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    // Write access for group or others is allowed only with the sticky bit; e.g. a folder at mode
    // 1777 passes, one at 0777 does not.
    const bool othersOff = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
    if (!ownerOk || !othersOff)
        return refusal(QStringLiteral("A pasta de trabalho da instalação (%1) pode ser alterada por outros usuários. Nada foi instalado.")
                           .arg(parent));
    return {};
}

// The signature over the copy, read back from the folder no one else can reach.
Status checkCopySignature(const QString &copyPath, const QByteArray &signature, const QByteArray &publicKeyPem)
{
    Fd fd(::open(QFile::encodeName(copyPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refusal(QStringLiteral("Não foi possível ler a cópia do pacote. Nada foi instalado."), systemText(errno));
    if (st.st_size == 0)
        return asRefusal(checkSignature(QByteArrayView(), signature, publicKeyPem).error());
    // The copy is mapped read-only and private instead of read into memory, and the mapping is
    // released before the result is used.
    void *map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED)
        return refusal(QStringLiteral("Não foi possível ler a cópia do pacote. Nada foi instalado."), systemText(errno));
    const Status s = checkSignature(QByteArrayView(static_cast<const char *>(map), qsizetype(st.st_size)), signature, publicKeyPem);
    ::munmap(map, size_t(st.st_size));
    if (!s)
        return asRefusal(s.error());
    return {};
}

QString adminDir(const InstallTarget &target)
{
    // Empty for the real system; for a test root it is "<root>/var/lib/dpkg".
    return target.dpkgRoot.isEmpty() ? QString() : QDir(target.dpkgRoot).filePath(QStringLiteral("var/lib/dpkg"));
}

} // namespace

Result<Request> parseArguments(const QStringList &args)
{
    const QString usage = QStringLiteral("Uso: kesta-instalar-atualizacao PACOTE ASSINATURA VERSAO "
                                         "(o pacote KESTA_<versão>_amd64.deb baixado e conferido pelo KESTA e a sua assinatura .sig).");
    // Exactly three arguments, in the order package, signature, version.
    if (args.size() != 3)
        return argumentError(usage);
    Request r { args[0], args[1], args[2] };
    const QString expectedName = packageFileName(r.version);
    // The version is checked first because it gives the file name expected below; left(40) keeps a
    // long bad argument out of the message.
    if (expectedName.isEmpty())
        return argumentError(QStringLiteral("\"%1\" não é um número de versão. ").arg(r.version.left(40)) + usage);
    // The last part must equal the name built from the version; e.g. version 2.1.0 requires a path
    // ending in the prefix followed by "2.1.0_amd64.deb".
    if (!cleanAbsolutePath(r.packagePath) || QFileInfo(r.packagePath).fileName() != expectedName)
        return argumentError(QStringLiteral("O pacote deve ser o caminho completo de %1. ").arg(expectedName) + usage);
    // The signature must sit next to the package under the same name plus ".sig".
    if (r.signaturePath != r.packagePath + QStringLiteral(".sig"))
        return argumentError(QStringLiteral("A assinatura deve ser o caminho completo de %1.sig. ").arg(expectedName) + usage);
    return r;
}

StagedPackage::StagedPackage(QString folder, QString packagePath, QString version)
    : m_folder(std::move(folder))
    , m_packagePath(std::move(packagePath))
    , m_version(std::move(version))
{
}

// The source's folder is emptied, so only one object ever removes the staged files.
StagedPackage::StagedPackage(StagedPackage &&other) noexcept
    : m_folder(std::exchange(other.m_folder, QString()))
    , m_packagePath(std::exchange(other.m_packagePath, QString()))
    , m_version(std::exchange(other.m_version, QString()))
{
}

StagedPackage &StagedPackage::operator=(StagedPackage &&other) noexcept
{
    if (this != &other) {
        // A target that already holds a staged copy removes it before taking the other's.
        remove();
        m_folder = std::exchange(other.m_folder, QString());
        m_packagePath = std::exchange(other.m_packagePath, QString());
        m_version = std::exchange(other.m_version, QString());
    }
    return *this;
}

StagedPackage::~StagedPackage()
{
    remove();
}

void StagedPackage::remove()
{
    // An emptied object (moved from or already removed) does nothing, so remove() may run twice,
    // as it does in verifyAndInstall and then in the destructor.
    if (m_folder.isEmpty())
        return;
    if (!m_packagePath.isEmpty())
        ::unlink(QFile::encodeName(m_packagePath).constData());
    // rmdir succeeds only on an empty folder; if anything else is left, the whole folder goes.
    if (::rmdir(QFile::encodeName(m_folder).constData()) != 0)
        QDir(m_folder).removeRecursively();
    m_folder.clear();
    m_packagePath.clear();
}

Result<StagedPackage> stageVerifiedCopy(const Request &request, const QByteArray &publicKeyPem, const QString &stagingParent)
{
    // The key is tested first, so without one nothing is opened or created.
    if (publicKeyPem.trimmed().isEmpty())
        return refusal(QStringLiteral("O instalador foi compilado sem a chave pública de atualização: nenhum pacote pode ser "
                                      "conferido por ele. Nada foi instalado."));
    if (Status s = checkStagingParent(stagingParent); !s)
        return s.error();

    Fd source;
    // Both caller files are opened and checked before anything is created, so a refusal here
    // leaves nothing behind.
    if (auto opened = openUserFile(request.packagePath, QStringLiteral("o pacote"), kMaxPackageBytes, source); !opened)
        return opened.error();
    Fd signatureFd;
    if (auto opened = openUserFile(request.signaturePath, QStringLiteral("a assinatura"), kMaxSmallFileBytes, signatureFd); !opened)
        return opened.error();
    // The signature is read once, now, and never again from the caller's file.
    auto signature = readSmall(signatureFd.get());
    if (!signature)
        return signature.error();

    // mkdtemp creates a folder with a unique suffix and mode 0700 under the checked parent.
    QByteArray folderTemplate = QFile::encodeName(QDir(stagingParent).filePath(QStringLiteral("kesta-atualizacao.XXXXXX")));
    if (!::mkdtemp(folderTemplate.data()))
        return refusal(QStringLiteral("Não foi possível criar a pasta da instalação em %1. Nada foi instalado.").arg(stagingParent),
                       systemText(errno));
    const QString folder = QFile::decodeName(folderTemplate);
    const QString copyPath = QDir(folder).filePath(packageFileName(request.version));
    // From here staged owns the folder and the copy; each early return below removes them through
    // its destructor.
    StagedPackage staged(folder, copyPath, request.version);

    {
        // O_EXCL with O_NOFOLLOW requires a new file, never an existing one or a link, created
        // with mode 0600.
        Fd copy(::open(QFile::encodeName(copyPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.valid())
            return refusal(QStringLiteral("Não foi possível criar a cópia do pacote. Nada foi instalado."), systemText(errno));
        if (Status s = copyFile(source.get(), copy.get(), kMaxPackageBytes); !s)
            return s.error();
        // A write error may show only at close, so its result is checked; release keeps the Fd
        // from closing the descriptor again.
        if (::close(copy.release()) != 0)
            return refusal(QStringLiteral("Não foi possível gravar a cópia do pacote. Nada foi instalado."), systemText(errno));
    }
    // From here on only the copy is read.
    if (Status s = checkCopySignature(copyPath, *signature, publicKeyPem); !s)
        return s.error();
    if (Status s = checkPackageFields(copyPath, request.version); !s)
        return asRefusal(s.error());
    // The copy stays on disk, owned by the returned object.
    return staged;
}

Result<QString> installedVersion(const InstallTarget &target)
{
    QStringList args;
    if (!target.dpkgRoot.isEmpty())
        args << QStringLiteral("--admindir=") + adminDir(target);
    // The format prints two lines: the status word, then the version.
    args << QStringLiteral("--show") << QStringLiteral("--showformat=${db:Status-Status}\\n${Version}\\n") << QStringLiteral("kesta");
    const ToolRun r = runTool(QStringLiteral("/usr/bin/dpkg-query"), args, 60000);
    if (!r.started)
        return refusal(QStringLiteral("O programa dpkg-query não foi encontrado. Nada foi instalado."));
    // 1: no such package in the database.
    if (r.exitCode == 1 && r.out.isEmpty())
        return QString();
    if (r.exitCode != 0)
        return refusal(QStringLiteral("Não foi possível saber que versão do KESTA está instalada. Nada foi instalado."),
                       QString::fromUtf8(r.err).trimmed());
    const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'));
    const QString status = lines.value(0).trimmed();
    // A package that was never installed, or was removed with its configuration kept, counts as no
    // installed version, so any version may then be installed.
    if (status == QLatin1String("not-installed") || status == QLatin1String("config-files"))
        return QString();
    return lines.value(1).trimmed();
}

Status checkNewerThanInstalled(const QString &version, const InstallTarget &target)
{
    const auto installed = installedVersion(target);
    if (!installed)
        return installed.error();
    // With nothing installed there is nothing to compare against, so the version is accepted.
    if (installed->isEmpty())
        return {};
    const ToolRun r = runTool(QStringLiteral("/usr/bin/dpkg"),
                              { QStringLiteral("--compare-versions"), version, QStringLiteral("gt"), *installed }, 30000);
    // dpkg --compare-versions exits 0 when the relation holds and 1 when it does not; e.g. "2.0 gt
    // 1.9" gives 0 and goes on, "1.9 gt 1.9" gives 1 and is refused. Any other outcome, including
    // a tool that did not start, is refused too.
    if (r.started && r.exitCode == 0)
        return {};
    if (r.started && r.exitCode == 1)
        return refusal(QStringLiteral("A versão %1 não é mais nova que a instalada (%2): uma atualização nunca volta a uma versão "
                                      "anterior nem reinstala a mesma. Nada foi instalado.")
                           .arg(version, *installed));
    return refusal(
        QStringLiteral("Não foi possível comparar a versão %1 com a instalada (%2). Nada foi instalado.").arg(version, *installed));
}

Status installStaged(const StagedPackage &staged, const InstallTarget &target)
{
    QString program;
    QStringList args;
    if (target.dpkgRoot.isEmpty()) {
        program = QStringLiteral("/usr/bin/apt-get");
        // The staged path is absolute, so apt-get reads it as a local package file rather than a
        // package name.
        args << QStringLiteral("install") << QStringLiteral("-y") << staged.packagePath();
    } else {
        // A throwaway root of a test: its own database and log; as another user than root dpkg must be
        // told that this is meant.
        program = QStringLiteral("/usr/bin/dpkg");
        args << QStringLiteral("--root=") + target.dpkgRoot
             << QStringLiteral("--log=") + QDir(target.dpkgRoot).filePath(QStringLiteral("var/log/dpkg.log"));
        if (::geteuid() != 0)
            args << QStringLiteral("--force-not-root");
        args << QStringLiteral("--install") << staged.packagePath();
    }
    // No time limit, and the output is forwarded, so the tool's messages reach the caller's
    // terminal, which the error text refers to.
    const ToolRun r = runTool(program, args, -1, true);
    if (!r.started)
        return makeError(QString::fromLatin1(rooterror::Install), QStringLiteral("Não foi possível executar %1.").arg(program));
    if (r.exitCode != 0)
        return makeError(QString::fromLatin1(rooterror::Install),
                         QStringLiteral("A instalação do KESTA %1 falhou (%2 saiu com o código %3); veja as mensagens acima.")
                             .arg(staged.version(), QFileInfo(program).fileName())
                             .arg(r.exitCode));
    return {};
}

Status verifyAndInstall(const Request &request, const QByteArray &publicKeyPem, const QString &stagingParent, const InstallTarget &target)
{
    // Staging comes before the version check, so a refusal there still removes the copy through
    // staged's destructor.
    auto staged = stageVerifiedCopy(request, publicKeyPem, stagingParent);
    if (!staged)
        return staged.error();
    if (Status s = checkNewerThanInstalled(request.version, target); !s)
        return s;
    const Status installed = installStaged(*staged, target);
    // The copy is removed as soon as the installation ends, whatever its result.
    staged->remove();
    return installed;
}

int exitCodeFor(const Status &status)
{
    if (status)
        return Installed;
    if (status.error().code == QLatin1String(rooterror::Arguments))
        return BadArguments;
    if (status.error().code == QLatin1String(rooterror::Install))
        return InstallFailed;
    // Every code other than arguments and install, including "update.package" passed through
    // unchanged, maps to Refused.
    return Refused;
}

void resetProcessState()
{
    // 0, 1 and 2 open (so nothing this process opens takes their place), nothing else inherited.
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF means the descriptor is closed; open takes the lowest free number, so with 1
        // closed, /dev/null becomes 1.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    // Where close_range fails, each number from 3 up to the open-file limit (65536 when unknown)
    // is closed one by one.
    if (::close_range(3, ~0U, 0) != 0) {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd)
            ::close(int(fd));
    }
    sigset_t none;
    // An empty mask unblocks every signal.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        // SIGKILL and SIGSTOP cannot have their handling changed.
        if (s != SIGKILL && s != SIGSTOP)
            ::signal(s, SIG_DFL);
    }
    // A limit set by the caller could cut the copy or the installation short.
    const struct rlimit unlimited
    {
        RLIM_INFINITY, RLIM_INFINITY
    };
    for (int r : { RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA })
        ::setrlimit(r, &unlimited);
    const struct rlimit files
    {
        // Soft limit 1024 and hard limit 4096 open files.
        1024, 4096
    };
    ::setrlimit(RLIMIT_NOFILE, &files);
    // No core file is written and the process is marked non-dumpable, so other unprivileged
    // processes cannot attach to it. Below, the environment is replaced by the same fixed PATH and
    // locale the tools get, and umask 022 keeps new files from being writable by group or others.
    const struct rlimit noCore
    {
        0, 0
    };
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::umask(022);
    if (::chdir("/") != 0) {
        // "/" always exists; nothing depends on the working folder anyway.
    }
}

} // namespace kesta::update::rootinstall
