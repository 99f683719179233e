// SPDX-License-Identifier: MIT
// The stored session record as read back from the secret service. Whatever reads as a record
// must write back to the same record, or the next save would lose the session.
#include "FuzzInput.h"
#include "KeychainStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    exploreJSONBytes(fuzzBytes(data, size));
    const std::optional<AuthSession> session = KeychainStore::fromJSON(fuzzBytes(data, size));
    if (!session)
        return 0;
    const std::optional<QByteArray> stored = KeychainStore::toJSON(*session);
    FUZZ_CHECK(stored);
    FUZZ_CHECK(KeychainStore::fromJSON(*stored) == session);
    return 0;
}
