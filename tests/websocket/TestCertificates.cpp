/*
 * Makes the certificate set by running the build-configured script on the temporary folder, and
 * counts it made only after a normal exit with code 0 within a minute.
 */
#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
constexpr int MakeLimitMs = 60000;
}

TestCertificates::TestCertificates()
{
    QProcess make;
    make.start(QStringLiteral(TALVON_CERTIFICATE_SCRIPT), {directory.path()});
    ok = make.waitForFinished(MakeLimitMs) && make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0;
}

bool TestCertificates::copyTo(const QString& otherFolder, const QStringList& fileNames) const
{
    const QStringList all {QStringLiteral("ca.pem"), QStringLiteral("server-key.pem"), QStringLiteral("server-crt.pem"),
        QStringLiteral("client-key.pem"), QStringLiteral("client-crt.pem")};
    const QStringList names = fileNames.isEmpty() ? all : fileNames;
    for (const QString& name : names) {
        const QString target = QDir(otherFolder).filePath(name);
        // QFile::copy does not overwrite an existing file, so the old one is removed first. A
        // failed copy stops at once, leaving the earlier files already replaced.
        QFile::remove(target);
        if (!QFile::copy(path(name), target))
            return false;
    }
    return true;
}
