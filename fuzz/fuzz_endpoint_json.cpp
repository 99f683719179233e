// SPDX-License-Identifier: MIT
// The provider's JSON answers: the discovery document and the token endpoint's answer. Both
// readers either give a record or throw JSONDecodingError with a text; nothing else. A decoded
// discovery document passes the https and user info check or fails it with EndpointError.
#include "FuzzInput.h"
#include "OIDCTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    exploreJSONBytes(bytes);
    try {
        const OIDCDiscovery discovery = OIDCDiscovery::fromJSON(bytes);
        FUZZ_CHECK(discovery.authorizationEndpoint.isValid());
        FUZZ_CHECK(discovery.tokenEndpoint.isValid());
        FUZZ_CHECK(discovery.userinfoEndpoint.isValid());
        FUZZ_CHECK(!discovery.endSessionEndpoint || discovery.endSessionEndpoint->isValid());
        // A document the fetch keeps has only https endpoints with a host and without user info;
        // any other is refused with the endpoint error, never something else.
        const auto https = [](const QUrl &url) {
            return url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
        };
        try {
            discovery.requireHTTPSEndpoints();
            FUZZ_CHECK(https(discovery.authorizationEndpoint) && https(discovery.tokenEndpoint)
                       && https(discovery.userinfoEndpoint)
                       && (!discovery.endSessionEndpoint || https(*discovery.endSessionEndpoint)));
        } catch (const EndpointError &error) {
            FUZZ_CHECK(error.code() == EndpointError::notHTTPS || error.code() == EndpointError::hasUserInfo);
        }
    } catch (const JSONDecodingError &error) {
        FUZZ_CHECK(!error.errorDescription().isEmpty());
    }
    try {
        const TokenPayload tokens = TokenPayload::fromJSON(bytes);
        FUZZ_CHECK(!tokens.accessToken.isNull());
    } catch (const JSONDecodingError &error) {
        FUZZ_CHECK(!error.errorDescription().isEmpty());
    }
    return 0;
}
