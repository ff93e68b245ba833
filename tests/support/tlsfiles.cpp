/*
 * Runs openssl three times: for a self-signed CA, then for a key and signing request of the
 * server, then for the CA's signature on that request.
 */
#include "support/tlsfiles.h"

#include "support/testdb.h"

#include <QProcess>
#include <QStringList>

static bool openssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the command could not start, so a missing openssl ends
    // here too.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), process.readAll().constData());
        return false;
    }
    return true;
}

bool MakeTestCertificates(const QString& subjectAltName)
{
    // -nodes leaves the keys unencrypted, so no run stops to ask for a passphrase.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    TestDb::WriteFile(QStringLiteral("ext.cnf"),
                      "subjectAltName=" + subjectAltName.toLatin1() + "\n");
    // The last step reads what the first two wrote; && stops at the first failure.
    return openssl(QStringList{"req", "-x509"} + ec +
                   QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                               "/CN=Test CA"}) &&
           openssl(QStringList{"req"} + ec +
                   QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                               "/CN=test server"}) &&
           openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"});
}
