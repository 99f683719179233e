// SPDX-License-Identifier: MIT
#include "CallbackMessage.h"

#include <QStringDecoder>
#include <QtEndian>

namespace CallbackMessage {

namespace {

constexpr char magicPrefix[] = "TVC";
// Counts the version digit, so magicLength - 1 is the three letters both versions share.
constexpr qsizetype magicLength = 4;

QByteArray frame(char version, QByteArrayView payload)
{
    QByteArray message(magicPrefix, magicLength - 1);
    message.append(version);
    char length[4];
    qToBigEndian<quint32>(quint32(payload.size()), length);
    message.append(length, 4);
    message.append(payload.data(), payload.size());
    return message;
}

/// The URL of a payload: empty for the window request; false when it is not one.
bool readURL(QByteArrayView payload, QUrl *url)
{
    if (payload.isEmpty())
        return true;
    // Stateless makes a UTF-8 sequence cut off at the end of the payload an error, instead of
    // state kept for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(payload);
    if (decoder.hasError() || text.contains(QChar(0)))
        return false;
    const QUrl read(text, QUrl::StrictMode);
    if (!read.isValid() || read.isRelative())
        return false;
    *url = read;
    return true;
}

} // namespace

QByteArray encode(QByteArrayView payload)
{
    Q_ASSERT(payload.size() <= maxPayloadLength);
    return frame('1', payload);
}

QByteArray encodeHandOver(QByteArrayView url, QByteArrayView activationToken)
{
    Q_ASSERT(url.size() <= maxPayloadLength && isActivationToken(activationToken));
    QByteArray payload = url.toByteArray();
    // The token may not contain a NUL, so read() can split the payload at the first one.
    payload.append('\0');
    payload.append(activationToken.data(), activationToken.size());
    return frame('2', payload);
}

bool isActivationToken(QByteArrayView token)
{
    if (token.size() > maxTokenLength)
        return false;
    for (const char c : token) {
        // Bytes from 0x80 up fail whether char is signed (negative, below '!') or unsigned (above
        // '~').
        if (c < '\x21' || c > '\x7e')
            return false;
    }
    return true;
}

ReadResult read(QByteArrayView bytes)
{
    ReadResult result;
    // Compares only what has arrived: "TV" stays incomplete, while "TX" is invalid without waiting
    // for more.
    const qsizetype known = qMin(bytes.size(), magicLength - 1);
    if (bytes.first(known) != QByteArrayView(magicPrefix, magicLength - 1).first(known)) {
        result.status = ReadResult::invalid;
        return result;
    }
    if (bytes.size() < magicLength)
        return result; // incomplete
    const char version = bytes[magicLength - 1];
    if (version != '1' && version != '2') {
        result.status = ReadResult::invalid;
        return result;
    }
    result.version = version - '0';
    if (bytes.size() < headerLength)
        return result; // incomplete

    const quint32 length = qFromBigEndian<quint32>(bytes.data() + magicLength);
    // Checked before the payload arrives, so that an oversized length is refused at once rather
    // than waited for. Version 2 allows 8192 + 1 + 512 = 8705 bytes.
    if (length > quint32(result.version == 1 ? maxPayloadLength : maxHandOverLength)) {
        result.status = ReadResult::invalid;
        return result;
    }
    if (bytes.size() < headerLength + qsizetype(length))
        return result; // incomplete

    // The message is whole from here on, so each early return below means invalid; only the last
    // step sets complete.
    result.status = ReadResult::invalid;
    QByteArrayView payload = bytes.sliced(headerLength, length);
    if (result.version == 2) {
        // The index of the NUL is also the URL's length: a payload of a single NUL gives end = 0,
        // an empty URL and an empty token, which is a window request.
        const qsizetype end = payload.indexOf('\0');
        if (end < 0 || end > maxPayloadLength)
            return result;
        const QByteArrayView token = payload.sliced(end + 1);
        if (!isActivationToken(token))
            return result;
        result.activationToken = token.toByteArray();
        payload = payload.first(end);
    }
    if (!readURL(payload, &result.url)) {
        // The token was stored before the URL was checked; an invalid result must not carry it.
        result.activationToken.clear();
        return result;
    }
    result.status = ReadResult::complete;
    return result;
}

} // namespace CallbackMessage
