// SPDX-License-Identifier: MIT
// One message of the callback route (either version), as a local process sends it to the
// running instance.
#include "CallbackMessage.h"
#include "FuzzInput.h"

#include <QtEndian>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const CallbackMessage::ReadResult result = CallbackMessage::read(bytes);
    if (result.status == CallbackMessage::ReadResult::complete) {
        FUZZ_CHECK(bytes.size() >= CallbackMessage::headerLength);
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + 4);
        FUZZ_CHECK(result.version == 1 || result.version == 2);
        if (result.version == 1) {
            FUZZ_CHECK(length <= quint32(CallbackMessage::maxPayloadLength));
            FUZZ_CHECK(result.url.isEmpty() == (length == 0));
            FUZZ_CHECK(result.activationToken.isEmpty());
        } else {
            FUZZ_CHECK(length <= quint32(CallbackMessage::maxHandOverLength));
            FUZZ_CHECK(CallbackMessage::isActivationToken(result.activationToken));
            // What was read is sent again as it came.
            const QByteArray url = result.url.isEmpty() ? QByteArray() : bytes.sliced(CallbackMessage::headerLength).first(bytes.indexOf('\0', CallbackMessage::headerLength) - CallbackMessage::headerLength);
            const CallbackMessage::ReadResult again = CallbackMessage::read(CallbackMessage::encodeHandOver(url, result.activationToken));
            FUZZ_CHECK(again.status == CallbackMessage::ReadResult::complete && again.url == result.url
                       && again.activationToken == result.activationToken);
        }
        FUZZ_CHECK(result.url.isEmpty() || (result.url.isValid() && !result.url.isRelative()));
        // A message is only complete once its last byte is there.
        const qsizetype end = CallbackMessage::headerLength + qsizetype(length);
        for (const qsizetype cut : {end - 1, CallbackMessage::headerLength - 1, qsizetype(1)}) {
            if (cut >= 0 && cut < end)
                FUZZ_CHECK(CallbackMessage::read(bytes.first(cut)).status == CallbackMessage::ReadResult::incomplete);
        }
    } else if (result.status == CallbackMessage::ReadResult::invalid) {
        // More bytes never make an invalid beginning valid.
        FUZZ_CHECK(CallbackMessage::read(bytes + QByteArray(8, 'x')).status == CallbackMessage::ReadResult::invalid);
    }

    // The input as a payload, framed as a start of either version frames it.
    if (bytes.size() <= CallbackMessage::maxPayloadLength) {
        const CallbackMessage::ReadResult framed = CallbackMessage::read(CallbackMessage::encode(bytes));
        FUZZ_CHECK(framed.status != CallbackMessage::ReadResult::incomplete);
        const CallbackMessage::ReadResult handedOver = CallbackMessage::read(CallbackMessage::encodeHandOver(bytes, "token_TIME1"));
        FUZZ_CHECK(handedOver.status != CallbackMessage::ReadResult::incomplete);
        FUZZ_CHECK(handedOver.status == framed.status || bytes.contains('\0'));
    }
    return 0;
}
