#pragma once

// The core's strings are UTF-8 bytes, Qt's are UTF-16: the two crossings.

#include <QString>

#include <string>

inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }
