// SPDX-License-Identifier: MIT
// The build settings checked with the rules the app applies to client.conf at start
// (TarvoIDDemo/core/ProviderSettings.cpp). cmake/ClientSettings.cmake builds and runs it:
//
//     ClientSettingsCheck TARVOID_ISSUER=<value> TARVOID_PORTAL_URL=<value> TARVOID_APP_IDENTIFIER=<value>
//
// Prints one line for each value that breaks its rule and exits 1 if there was any.
#include "ProviderSettings.h"

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const char *separator = std::strchr(argv[i], '=');
        if (!separator) {
            std::fprintf(stderr, "usage: %s NAME=VALUE...\n", argv[0]);
            return 2;
        }
        const QString name = QString::fromUtf8(argv[i], separator - argv[i]);
        const QString value = QString::fromUtf8(separator + 1);
        QString problem;
        if (name == QLatin1String("TARVOID_ISSUER"))
            problem = ProviderSettings::issuerProblem(value);
        else if (name == QLatin1String("TARVOID_PORTAL_URL"))
            problem = ProviderSettings::portalProblem(value);
        else if (name == QLatin1String("TARVOID_APP_IDENTIFIER"))
            problem = ProviderSettings::appIdentifierProblem(value);
        else
            problem = QStringLiteral("is not a setting of this build");
        if (!problem.isEmpty()) {
            std::printf("%s\n", (name + QLatin1Char(' ') + problem + QStringLiteral(" (got \"") + value + QStringLiteral("\").")).toUtf8().constData());
            status = 1;
        }
    }
    return status;
}
