// SPDX-License-Identifier: MIT
// The app's first frame as a plain picture: starts the app as main() does and, once its first
// frame is presented, writes every visible text and rectangle of the window's first screenful
// to FILE as plain QML items at the same places, in the same fonts, sizes, weights and colours,
// then ends. bench_minimal_window --qml FILE then starts a window that draws that picture and
// nothing else: what Qt takes for the picture alone, without the app's own work.
//
//   bench_picture_dump FILE
#include "AppStartup.h"
#include "OIDCAuthManager.h"

#include <QColor>
#include <QFile>
#include <QFont>
#include <QQuickItem>
#include <QQuickView>

#include <algorithm>
#include <cstdio>

namespace {

QString quoted(QString text)
{
    text.replace(QLatin1String("\\"), QLatin1String("\\\\"))
        .replace(QLatin1String("\""), QLatin1String("\\\""))
        .replace(QLatin1String("\n"), QLatin1String("\\n"));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

const char *wrapModeName(int mode)
{
    switch (mode) {
    case 0: return "Text.NoWrap";
    case 1: return "Text.WordWrap";
    case 3: return "Text.WrapAnywhere";
    default: return "Text.Wrap";
    }
}

const char *alignmentName(int alignment)
{
    switch (alignment) {
    case Qt::AlignRight: return "Text.AlignRight";
    case Qt::AlignHCenter: return "Text.AlignHCenter";
    case Qt::AlignJustify: return "Text.AlignJustify";
    default: return "Text.AlignLeft";
    }
}

struct Picture {
    /// Rectangles, drawn largest first so that backgrounds lie under what is on them.
    QList<std::pair<qreal, QString>> rectangles;
    QStringList texts;
};

void collect(QQuickItem *item, qreal bottom, Picture &picture)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    const QPointF at = item->mapToScene(QPointF(0, 0));
    if (at.y() < bottom && (item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))) {
        const QString text = item->property("text").toString();
        const QFont font = item->property("font").value<QFont>();
        if (!text.isEmpty())
            picture.texts << QStringLiteral("    Text { x: %1; y: %2; width: %3; text: %4; font.family: %5; font.pixelSize: %6; "
                                            "font.weight: %7; color: \"%8\"; wrapMode: %9; horizontalAlignment: %10; "
                                            "renderType: Text.NativeRendering }")
                                 .arg(at.x()).arg(at.y()).arg(item->width()).arg(quoted(text), quoted(font.family()))
                                 .arg(font.pixelSize()).arg(font.weight())
                                 .arg(item->property("color").value<QColor>().name(QColor::HexArgb),
                                      QLatin1String(wrapModeName(item->property("wrapMode").toInt())),
                                      QLatin1String(alignmentName(item->property("horizontalAlignment").toInt())));
    } else if (at.y() < bottom && item->inherits("QQuickRectangle")) {
        const QColor color = item->property("color").value<QColor>();
        const auto *border = item->property("border").value<QObject *>();
        const qreal borderWidth = border ? border->property("width").toReal() : 0;
        const bool gradient = item->property("gradient").value<QObject *>() != nullptr;
        // A border of the default width 1 is only drawn when set; the screen sets other widths.
        const QString pen = borderWidth != 1 && border
            ? QStringLiteral(" border.width: %1; border.color: \"%2\";")
                  .arg(borderWidth).arg(border->property("color").value<QColor>().name(QColor::HexArgb))
            : QString();
        if (color.alpha() > 0 || gradient || !pen.isEmpty())
            picture.rectangles.append({item->width() * item->height(),
                                       QStringLiteral("    Rectangle { x: %1; y: %2; width: %3; height: %4; color: \"%5\"; radius: %6;%7 antialiasing: %8 }")
                                           .arg(at.x()).arg(at.y()).arg(item->width()).arg(item->height())
                                           .arg(color.name(QColor::HexArgb)).arg(item->property("radius").toReal())
                                           .arg(pen, item->antialiasing() ? QStringLiteral("true") : QStringLiteral("false"))});
    }
    for (QQuickItem *child : item->childItems())
        collect(child, bottom, picture);
}

QByteArray pictureQml(QQuickWindow &window)
{
    Picture picture;
    collect(window.contentItem(), window.height(), picture);
    std::stable_sort(picture.rectangles.begin(), picture.rectangles.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList lines{QStringLiteral("import QtQuick"), QStringLiteral("Rectangle {"),
                      QStringLiteral("    FontLoader { source: %1 }").arg(quoted(QUrl::fromLocalFile(QStringLiteral(TARVOID_SYMBOL_FONT)).toString()))};
    for (const auto &rectangle : std::as_const(picture.rectangles))
        lines << rectangle.second;
    lines << picture.texts << QStringLiteral("}") << QString();
    return lines.join(QLatin1Char('\n')).toUtf8();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: bench_picture_dump FILE\n", stderr);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    bool written = false;
    char *appArgv[] = {argv[0], nullptr};
    int appArgc = 1;
    AppStartup::Hooks hooks;
    hooks.beforeShow = [&](QQuickView &window, OIDCAuthManager &) {
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [&window, &written, path] {
                QFile file(path);
                written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(pictureQml(window)) >= 0 && file.flush();
                if (!written)
                    std::fprintf(stderr, "bench_picture_dump: cannot write %s\n", qPrintable(path));
                QCoreApplication::quit();
            },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    };
    const int status = AppStartup::run(appArgc, appArgv, hooks);
    return status != 0 ? status : written ? 0 : 1;
}
