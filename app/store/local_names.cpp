#include "app/store/local_names.h"

#include <QByteArray>

#include <cstdint>

namespace zembo_app {

QString remoteName(std::string_view localName) {
  QString out;
  out.reserve(qsizetype(localName.size()));
  const size_t size = localName.size();
  size_t i = 0;
  while (i < size) {
    const auto lead = uint8_t(localName[i]);
    size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= size;
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = uint8_t(localName[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid) {
      const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
      valid = !overlong && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (!valid) {
      out.append(QChar(char16_t(lead)));
      ++i;
      continue;
    }
    // Appended as code units: a decoder would take U+FEFF for a byte-order mark and drop it.
    if (QChar::requiresSurrogates(code)) {
      out.append(QChar(QChar::highSurrogate(code)));
      out.append(QChar(QChar::lowSurrogate(code)));
    } else {
      out.append(QChar(char16_t(code)));
    }
    i += length;
  }
  return out;
}

std::optional<std::filesystem::path> localFilePath(const QUrl& url) {
  if (!url.isLocalFile()) return std::nullopt;
  const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  if (bytes.isEmpty()) return std::nullopt;
  return std::filesystem::path(bytes.toStdString());
}

}  // namespace zembo_app
