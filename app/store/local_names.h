// Local file names as the upload walk carries them. A Linux file name is a string of bytes that
// need not be UTF-8; the walk keeps every local path as bytes (std::filesystem::path) all the way to
// putFile, so that any file that can be opened can be uploaded, and turns names into text only for
// the remote key, which the server requires to be UTF-8.
#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string_view>

namespace zembo_app {

QString remoteName(std::string_view localName);
// The text a local name gets in a remote key. Valid UTF-8 sequences are decoded as they stand; every
// byte that is not part of one (a name written in a legacy 8-bit encoding, such as "caf\xe9.txt") is
// read as the ISO 8859-1 character of the same value, so that name becomes "café.txt". Overlong
// forms, encoded surrogates and values above U+10FFFF are not valid UTF-8 and are read byte by byte
// the same way. The mapping never fails and never drops a byte or a character (U+FEFF stays), so
// different invalid bytes give different characters and only an empty name gives an empty text.

std::optional<std::filesystem::path> localFilePath(const QUrl& url);
// The local path of a file: URL as the bytes it names, percent-escapes decoded byte for byte (a
// dropped "file:///tmp/caf%E9.txt" names the bytes "/tmp/caf\xe9.txt", which QUrl::toLocalFile would
// turn into text and lose). nullopt for a URL that names no local file.

}  // namespace zembo_app
