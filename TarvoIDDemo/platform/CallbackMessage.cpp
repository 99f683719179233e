// SPDX-License-Identifier: MIT
#include "CallbackMessage.h"

#include <QStringDecoder>
#include <QtEndian>

namespace CallbackMessage {

namespace {

constexpr char magic[] = "TVC1";
constexpr qsizetype magicLength = 4;

} // namespace

QByteArray encode(QByteArrayView payload)
{
    Q_ASSERT(payload.size() <= maxPayloadLength);
    QByteArray message(magic, magicLength);
    char length[4];
    qToBigEndian<quint32>(quint32(payload.size()), length);
    message.append(length, 4);
    message.append(payload.data(), payload.size());
    return message;
}

ReadResult read(QByteArrayView bytes)
{
    ReadResult result;
    const QByteArrayView magicBytes(magic, magicLength);
    const qsizetype known = qMin(bytes.size(), magicLength);
    if (bytes.first(known) != magicBytes.first(known)) {
        result.status = ReadResult::invalid;
        return result;
    }
    if (bytes.size() < headerLength)
        return result; // incomplete

    const quint32 length = qFromBigEndian<quint32>(bytes.data() + magicLength);
    if (length > quint32(maxPayloadLength)) {
        result.status = ReadResult::invalid;
        return result;
    }
    if (bytes.size() < headerLength + qsizetype(length))
        return result; // incomplete

    result.status = ReadResult::invalid;
    const QByteArrayView payload = bytes.sliced(headerLength, length);
    if (payload.isEmpty()) {
        result.status = ReadResult::complete;
        return result;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(payload);
    if (decoder.hasError() || text.contains(QChar(0)))
        return result;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return result;
    result.status = ReadResult::complete;
    result.url = url;
    return result;
}

} // namespace CallbackMessage
