// SPDX-License-Identifier: MIT
#pragma once

#include "ScreenTexts.h"

#include <QCoro/QCoroTask>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

/// The session card's title and subtitle (ContentView::parseSummary) of a userinfo document, read
/// once each time the document changes. A document the JSON box shows as one text is read at
/// once; a longer one on a worker thread, so that reading it holds no frame, and both texts stay
/// empty until it has been read.
class SessionSummary : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The userinfo document's text.
    Q_PROPERTY(QString document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(QString title READ title NOTIFY summaryChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY summaryChanged)

public:
    using QObject::QObject;

    QString document() const { return m_document; }
    void setDocument(const QString &document);
    QString title() const { return m_summary.title; }
    QString subtitle() const { return m_summary.subtitle; }

Q_SIGNALS:
    void documentChanged();
    void summaryChanged();

private:
    /// Reads document number `generation` off the main thread and shows its summary, unless
    /// another document has come meanwhile.
    QCoro::Task<> readLater(QString document, quint64 generation);
    void show(ContentView::Summary summary);

    QString m_document;
    ContentView::Summary m_summary;
    /// Counts the documents set (none yet: 0), so that a late reading of an earlier one is
    /// dropped.
    quint64 m_generation = 0;
};
