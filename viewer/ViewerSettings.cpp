#include "ViewerSettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>

namespace ViewerSettings {

namespace {

constexpr char kGeometry[] = "window/geometry";
constexpr char kLastDirectory[] = "files/lastDirectory";
constexpr char kRecent[] = "files/recent";

}  // namespace

bool kept() { return !QCoreApplication::organizationName().isEmpty(); }

QByteArray geometry() { return kept() ? QSettings().value(kGeometry).toByteArray() : QByteArray(); }

void setGeometry(const QByteArray& geometry) {
    if (kept()) QSettings().setValue(kGeometry, geometry);
}

QString lastDirectory() { return kept() ? QSettings().value(kLastDirectory).toString() : QString(); }

void setLastDirectory(const QString& dir) {
    if (kept()) QSettings().setValue(kLastDirectory, dir);
}

QList<QByteArray> recent() {
    QList<QByteArray> names;
    if (!kept()) return names;
    // Names are kept as bytes: a path that is not valid text opens again as it was given.
    const QVariantList stored = QSettings().value(kRecent).toList();
    for (const QVariant& v : stored) {
        const QByteArray name = v.toByteArray();
        if (!name.isEmpty() && !names.contains(name) && names.size() < kRecentLength) names.append(name);
    }
    return names;
}

void setRecent(const QList<QByteArray>& names) {
    if (!kept()) return;
    QVariantList stored;
    for (const QByteArray& name : names) stored.append(QVariant(name));
    QSettings().setValue(kRecent, stored);
}

QList<QByteArray> withRecent(QList<QByteArray> names, const QByteArray& name) {
    names.removeAll(name);
    names.prepend(name);
    while (names.size() > kRecentLength) names.removeLast();
    return names;
}

}  // namespace ViewerSettings
