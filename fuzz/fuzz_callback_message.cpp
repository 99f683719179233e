// SPDX-License-Identifier: MIT
// One message of the callback route, as a local process sends it to the running instance.
#include "CallbackRoute.h"
#include "FuzzInput.h"

#include <QtEndian>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const CallbackRoute::ReadResult result = CallbackRoute::readMessage(bytes);
    if (result.status == CallbackRoute::ReadResult::complete) {
        FUZZ_CHECK(bytes.size() >= CallbackRoute::headerLength);
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + 4);
        FUZZ_CHECK(length <= quint32(CallbackRoute::maxPayloadLength));
        FUZZ_CHECK(result.url.isEmpty() == (length == 0));
        FUZZ_CHECK(result.url.isEmpty() || (result.url.isValid() && !result.url.isRelative()));
        // A message is only complete once its last byte is there.
        const qsizetype end = CallbackRoute::headerLength + qsizetype(length);
        for (const qsizetype cut : {end - 1, CallbackRoute::headerLength - 1, qsizetype(1)}) {
            if (cut >= 0 && cut < end)
                FUZZ_CHECK(CallbackRoute::readMessage(bytes.first(cut)).status == CallbackRoute::ReadResult::incomplete);
        }
    } else if (result.status == CallbackRoute::ReadResult::invalid) {
        // More bytes never make an invalid beginning valid.
        FUZZ_CHECK(CallbackRoute::readMessage(bytes + QByteArray(8, 'x')).status == CallbackRoute::ReadResult::invalid);
    }

    // The input as a payload, framed as a sending start frames it.
    if (bytes.size() <= CallbackRoute::maxPayloadLength) {
        const CallbackRoute::ReadResult framed = CallbackRoute::readMessage(CallbackRoute::encodeMessage(bytes));
        FUZZ_CHECK(framed.status != CallbackRoute::ReadResult::incomplete);
    }
    return 0;
}
