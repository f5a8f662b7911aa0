#include "platform/fileprovider/item.h"

namespace zembo_fp {

Data dataFromText(std::string_view text) { return Data(text.begin(), text.end()); }

std::string textFromData(const Data& data) { return std::string(data.begin(), data.end()); }

ItemIdentifier ItemIdentifier::rootContainer() { return {"root"}; }

ItemIdentifier ItemIdentifier::workingSetContainer() { return {"workingSet"}; }

}  // namespace zembo_fp
