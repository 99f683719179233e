// SPDX-License-Identifier: MIT
#include "DocumentLines.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {

/// Columns a UTF-16 unit takes in a monospaced font: two for the wide East Asian blocks (CJK,
/// Hangul, full-width forms), one otherwise (each half of a surrogate pair counts one).
int columns(char16_t unit)
{
    const bool wide = (unit >= 0x1100 && unit <= 0x115F) || (unit >= 0x2E80 && unit <= 0xA4CF)
        || (unit >= 0xAC00 && unit <= 0xD7A3) || (unit >= 0xF900 && unit <= 0xFAFF)
        || (unit >= 0xFE30 && unit <= 0xFE4F) || (unit >= 0xFF00 && unit <= 0xFF60)
        || (unit >= 0xFFE0 && unit <= 0xFFE6);
    return wide ? 2 : 1;
}

} // namespace

QList<qsizetype> DocumentLines::rowStarts(const QString &text)
{
    QList<qsizetype> starts{0};
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (units[i] == u'\n') {
            start = i + 1;
            starts.append(start);
        } else if (i - start >= maxRowLength && !QChar::isLowSurrogate(units[i])) {
            // A long line goes on in the next row, never between the halves of a pair.
            start = i;
            starts.append(start);
        }
    }
    return starts;
}

void DocumentLines::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_starts = rowStarts(m_text);

    // The widest row, in one pass over the text.
    m_widest = 0;
    qsizetype widestColumns = -1;
    const char16_t *units = reinterpret_cast<const char16_t *>(m_text.constData());
    qsizetype next = 1;
    qsizetype width = 0;
    for (qsizetype i = 0;; ++i) {
        const bool rowEnds = i == m_text.size() || (next < m_starts.size() && i == m_starts.at(next));
        if (rowEnds) {
            if (width > widestColumns) {
                widestColumns = width;
                m_widest = int(next - 1);
            }
            if (i == m_text.size())
                break;
            ++next;
            width = 0;
        }
        if (units[i] != u'\n')
            width += columns(units[i]);
    }
    Q_EMIT textChanged();
}

QString DocumentLines::row(int index) const
{
    if (index < 0 || index >= m_starts.size())
        return {};
    const qsizetype start = m_starts.at(index);
    qsizetype end = index + 1 < m_starts.size() ? m_starts.at(index + 1) : m_text.size();
    if (end > start && m_text.at(end - 1) == QLatin1Char('\n'))
        --end;
    return m_text.mid(start, end - start);
}

void DocumentLines::copy() const
{
    QGuiApplication::clipboard()->setText(m_text);
}
