// SPDX-License-Identifier: MIT
#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace BenchReport {

/// Adds the certificates in `file` to what the process trusts, as the system store does for a
/// user of the local provider. False when the file holds none. (Not in BenchReport.h: the
/// minimal window must not link Qt Network.)
inline bool trustCA(const QString &file)
{
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(file);
    if (ca.isEmpty())
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

} // namespace BenchReport
