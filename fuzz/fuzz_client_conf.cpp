// SPDX-License-Identifier: MIT
// The user's client.conf, read at start, and the rules its values follow. Whatever is
// accepted must give the app URLs it can fetch; whatever is refused, one line that says why.
#include "FuzzInput.h"
#include "OIDCConfig.h"
#include "ProviderSettings.h"

namespace {

// Built once, before the first input: the fallback given to parse(), the base for trying one
// setting at a time, and the state put back after each input.
const ProviderSettings::Values defaults = OIDCConfig::buildProvider();

// Puts the values in force for the whole process, then reads them back through OIDCConfig as the
// app would. Pass only values that the rules have accepted, as a refused one may abort here; the
// caller restores the defaults.
void checkInForce(const ProviderSettings::Values &values)
{
    OIDCConfig::useProvider(values);
    const QUrl &discovery = OIDCConfig::discoveryURL();
    FUZZ_CHECK(discovery.isValid());
    FUZZ_CHECK(discovery.scheme() == QLatin1String("https"));
    FUZZ_CHECK(!discovery.host().isEmpty());
    FUZZ_CHECK(!discovery.hasQuery() && !discovery.hasFragment() && discovery.userInfo().isEmpty());
    // Only the end is compared, which leaves room for an issuer with a path of its own.
    FUZZ_CHECK(discovery.path().endsWith(QLatin1String("/.well-known/openid-configuration")));
    FUZZ_CHECK(OIDCConfig::issuer == values.issuer);
    const QUrl &portal = OIDCConfig::portalURL();
    FUZZ_CHECK(portal.isValid() && portal.scheme() == QLatin1String("https") && !portal.host().isEmpty());
    FUZZ_CHECK(portal.path().isEmpty());
    FUZZ_CHECK(OIDCConfig::clientID == values.clientID && OIDCConfig::scopes == values.scopes);
    FUZZ_CHECK(OIDCConfig::redirect() == values.redirect);
    // Port 0 passes with either kind of redirect; 8080 passes only with Loopback, and 80 fails
    // even then.
    FUZZ_CHECK(OIDCConfig::loopbackPort() == 0 || (values.redirect == ProviderSettings::Redirect::Loopback
                                                   && OIDCConfig::loopbackPort() >= 1024
                                                   && OIDCConfig::loopbackPort() <= 65535));
}

} // namespace

// Uses the input as a whole file first, then as the bare value of each setting, so the rules are
// reached even when the bytes are no valid file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    // The name given here is the prefix that the error check below expects.
    const ProviderSettings::ReadResult read = ProviderSettings::parse(bytes, QStringLiteral("client.conf"), defaults);
    if (read.error.isEmpty()) {
        FUZZ_CHECK(ProviderSettings::issuerProblem(read.values.issuer).isEmpty());
        FUZZ_CHECK(ProviderSettings::portalProblem(read.values.portal).isEmpty());
        FUZZ_CHECK(ProviderSettings::clientIDProblem(read.values.clientID).isEmpty());
        FUZZ_CHECK(ProviderSettings::scopesProblem(read.values.scopes).isEmpty());
        checkInForce(read.values);
    } else {
        FUZZ_CHECK(read.error.startsWith(QLatin1String("client.conf:")));
        FUZZ_CHECK(!read.error.contains(QLatin1Char('\n')));
    }

    // The whole input as one value of each setting.
    for (const QString &value : {QString::fromUtf8(bytes), fuzzUtf16(data, size)}) {
        const bool issuerOK = ProviderSettings::issuerProblem(value).isEmpty();
        const bool portalOK = ProviderSettings::portalProblem(value).isEmpty();
        FUZZ_CHECK(!portalOK || issuerOK); // every portal would do as an issuer
        if (issuerOK) {
            // Only one setting differs from the defaults, so a failed check points to this value.
            ProviderSettings::Values values = defaults;
            values.issuer = value;
            checkInForce(values);
        }
        if (portalOK) {
            ProviderSettings::Values values = defaults;
            values.portal = value;
            checkInForce(values);
        }
        // No property is checked here; the call only has to return for whatever text it gets.
        ProviderSettings::appIdentifierProblem(value);
        if (ProviderSettings::clientIDProblem(value).isEmpty())
            FUZZ_CHECK(!value.contains(QLatin1Char(' ')) && value.size() <= 255);
        // Splitting at spaces makes openid a whole word: "openidx email" does not count.
        if (ProviderSettings::scopesProblem(value).isEmpty())
            FUZZ_CHECK(value.split(QLatin1Char(' ')).contains(QLatin1String("openid")));
        ProviderSettings::redirectProblem(value);
        // toInt() gives 0 for text that is no number, so the range also proves that an accepted
        // port parses.
        if (ProviderSettings::loopbackPortProblem(value).isEmpty())
            FUZZ_CHECK(value.toInt() >= 1024 && value.toInt() <= 65535);
    }
    // useProvider() outlives this call, so without the reset one input would affect the next.
    OIDCConfig::useProvider(defaults);
    return 0;
}
