// The order in which the extension lists remote names: by the Unicode scalar values of their
// canonically composed (NFC) forms, one by one. For texts already composed that is the byte order of
// their UTF-8, so a key written decomposed ("e" + U+0301) sorts where its composed form ("é") does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembo_fileprovider {

std::string composed(std::string_view utf8);
// The NFC form of `utf8`; text that is not valid UTF-8 is returned unchanged (and so sorts by its
// bytes).

void sortTexts(std::vector<std::string>& texts);
// Sorts ascending in the order above; each text is composed once, not once per comparison.

bool textLess(std::string_view a, std::string_view b);

}  // namespace zembo_fileprovider
