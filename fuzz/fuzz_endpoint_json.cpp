// SPDX-License-Identifier: MIT
// The provider's JSON answers: the discovery document and the token endpoint's answer. Both
// readers either give a record or throw JSONDecodingError with a text; nothing else.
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
