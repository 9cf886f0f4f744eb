#include "engine/source.h"

namespace duostack {

void LoadCode(std::string_view raw, TCodeBuffer& code) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    size_t start = 0;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || !IsCodeByte(bytes[i])) {
            code.Append(bytes + start, i - start);
            start = i + 1;
        }
    }
    code.Seal();
}

}  // namespace duostack
