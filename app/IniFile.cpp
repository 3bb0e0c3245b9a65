#include "IniFile.h"

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}
std::string TIniFile::ReadString(std::string_view, std::string_view, std::string_view def) const { return std::string(def); }
bool TIniFile::ReadBool(std::string_view, std::string_view, bool def) const { return def; }
void TIniFile::WriteString(std::string_view, std::string_view, std::string_view) {}
void TIniFile::WriteBool(std::string_view, std::string_view, bool) {}
