#pragma once
// What the viewer keeps between runs, in the application's QSettings: the window's geometry, the
// file dialog's last directory and the "Open recent" list. Nothing is kept while the application
// has no organisation name (main sets it, with kOrganisation and kApplication), so a window made elsewhere leaves no
// trace on disk.
#include <QByteArray>
#include <QList>
#include <QString>

namespace ViewerSettings {

inline constexpr char kOrganisation[] = "VESKOR";
inline constexpr char kApplication[] = "trace-viewer";
// The length of the "Open recent" list.
inline constexpr int kRecentLength = 10;

// True once the application has its organisation name.
bool kept();

QByteArray geometry();
void setGeometry(const QByteArray& geometry);
QString lastDirectory();
void setLastDirectory(const QString& dir);
// Trace names as the bytes the loader got, newest first.
QList<QByteArray> recent();
void setRecent(const QList<QByteArray>& names);

// The list with name in front: an earlier entry of the same name is dropped, and entries beyond
// kRecentLength fall off the end.
QList<QByteArray> withRecent(QList<QByteArray> names, const QByteArray& name);

}  // namespace ViewerSettings
