/*
 * Each getter and setter asks kept() first, so without an organisation name reads come back empty
 * and writes are dropped silently. withRecent() only computes a list; the result lasts once
 * setRecent() stores it.
 */
#include "ViewerSettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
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
    const QStringList stored = QSettings().value(kRecent).toStringList();
    for (const QString& s : stored) {
        // The stored form is plain ASCII, so toLatin1() loses nothing before decoding.
        const QByteArray name = QByteArray::fromPercentEncoding(s.toLatin1());
        // Blank and repeated entries are skipped, the earliest copy wins, and a longer stored list
        // is cut to kRecentLength.
        if (!name.isEmpty() && !names.contains(name) && names.size() < kRecentLength) names.append(name);
    }
    return names;
}

void setRecent(const QList<QByteArray>& names) {
    if (!kept()) return;
    // The names' bytes, percent-encoded: a path that is not valid text opens again as it was given,
    // and the usual ones stay readable in the file.
    QStringList stored;
    // The argument lists bytes left as they are. The percent sign must stay out of it: "a%41" is
    // stored as "a%2541" and decodes back, instead of turning into "aA".
    for (const QByteArray& name : names) stored.append(QString::fromLatin1(name.toPercentEncoding("/._-~+:@ ")));
    QSettings().setValue(kRecent, stored);
}

QList<QByteArray> withRecent(QList<QByteArray> names, const QByteArray& name) {
    // Removal comes before prepending, or the new front entry would go too.
    names.removeAll(name);
    names.prepend(name);
    while (names.size() > kRecentLength) names.removeLast();
    return names;
}

}  // namespace ViewerSettings
